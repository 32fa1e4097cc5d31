#pragma once
// Every event-node kind and the node tree in one include.

#include "shared/midi/EventNode.h"
#include "shared/midi/MetaEvent.h"
#include "shared/midi/PatternNode.h"
#include "shared/midi/SequenceNode.h"
#include "shared/midi/SystemEvents.h"
#include "shared/midi/TrackNode.h"
#include "shared/midi/UserEvent.h"
