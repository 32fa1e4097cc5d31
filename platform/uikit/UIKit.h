#pragma once
// Everything of the view toolkit and the drawing context in one include.

#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/CGGeometry.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/RecordingContext.h"
#include "platform/coregraphics/UIBezierPath.h"
#include "platform/coregraphics/UIColor.h"
#include "platform/coregraphics/UIFont.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UIEvent.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"
