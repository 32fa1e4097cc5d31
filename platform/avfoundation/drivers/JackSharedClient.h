#pragma once
// One JACK client per program. The audio driver, once its client is active, offers it to a guest of the
// same process (the MIDI service); the guest moves its ports onto it and hands its per-cycle work to the
// driver as a hook, which the driver's process callback runs first in every cycle. Before the driver
// deactivates its client it takes the offer back, and the guest returns to a client of its own first, so
// its work never stops. Without an offer (no audio driver, another server) the guest keeps its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

typedef struct _jack_client jack_client_t;

namespace av {

// Hands one whole message to the owner's renderer at `frame` of the cycle (the owner's process thread);
// false when it was not taken.
using JackRendererSink = bool (*)(void* owner, std::uint32_t frame, const std::uint8_t* bytes, std::size_t length);

// A guest's per-cycle work, run on the owner's process thread: no lock, no allocation, no wait.
struct JackCycleHook {
    void (*run)(void* arg, std::uint32_t frames, JackRendererSink sink, void* owner) = nullptr;
    void* arg = nullptr;
};

class JackSharedClientGuest {
public:
    virtual ~JackSharedClientGuest() = default;
    // Moves the guest's ports onto `client` (a client of server `serverName`) and sets its hook; false
    // when it stays on a client of its own.
    virtual bool adoptSharedClient(jack_client_t* client, const std::string& serverName) = 0;
    // `client`, still active, is taken back: the guest returns to a client of its own and clears its hook.
    virtual void releaseSharedClient(jack_client_t* client) = 0;
};

class JackSharedClient {
public:
    // The owner, on an ordinary thread: after activating its client, and before deactivating it. One
    // client is offered at a time; a second offer is ignored.
    static void offer(jack_client_t* client, const std::string& serverName);
    static void withdraw(jack_client_t* client);

    // The owner's process callback: runs the guest's hook, if one is set and `client` is the one on offer.
    static void runHook(jack_client_t* client, std::uint32_t frames, JackRendererSink sink, void* owner) noexcept;

    // The guest: adopts a standing offer when set, releases it when removed.
    static void setGuest(JackSharedClientGuest* guest);
    static void removeGuest(JackSharedClientGuest* guest);
    // Sets the hook, or clears it (null) and returns once no run of it is in progress. `hook` must
    // stay valid until it is cleared.
    static void setHook(const JackCycleHook* hook);
    // Runs `use` with the client on offer (null and "" when none); no offer is made or withdrawn
    // meanwhile.
    static void withOffer(const std::function<void(jack_client_t* client, const std::string& serverName)>& use);
};

}  // namespace av
