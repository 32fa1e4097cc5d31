#include "platform/avfoundation/drivers/JackSharedClient.h"

#include <mutex>
#include <thread>

namespace av {

namespace {

struct Exchange {
    std::recursive_mutex mutex;  // offers, withdrawals and guests; a guest may look at the offer inside
    jack_client_t* client = nullptr;
    std::string serverName;
    JackSharedClientGuest* guest = nullptr;
    std::atomic<jack_client_t*> offered{nullptr};  // `client`, for the process callbacks
    std::atomic<const JackCycleHook*> hook{nullptr};
    std::atomic<int> running{0};
};

Exchange& exchange() {
    static Exchange* e = new Exchange;  // lives as long as the process: process threads may outlast statics
    return *e;
}
// Made when the library loads, so that no process callback is the first to ask for it (that would
// allocate and take the initialisation's lock on a real-time thread).
[[maybe_unused]] const bool kExchangeReady = (exchange(), true);

}  // namespace

void JackSharedClient::offer(jack_client_t* client, const std::string& serverName) {
    Exchange& e = exchange();
    std::lock_guard lock(e.mutex);
    if (e.client != nullptr || client == nullptr) return;
    e.client = client;
    e.offered.store(client, std::memory_order_seq_cst);
    e.serverName = serverName;
    if (e.guest != nullptr) e.guest->adoptSharedClient(client, serverName);
}

void JackSharedClient::withdraw(jack_client_t* client) {
    Exchange& e = exchange();
    std::lock_guard lock(e.mutex);
    if (e.client == nullptr || e.client != client) return;
    if (e.guest != nullptr) e.guest->releaseSharedClient(client);
    setHook(nullptr);
    e.offered.store(nullptr, std::memory_order_seq_cst);
    e.client = nullptr;
    e.serverName.clear();
}

void JackSharedClient::runHook(jack_client_t* client, std::uint32_t frames, JackRendererSink sink, void* owner) noexcept {
    Exchange& e = exchange();
    // Only the client on offer runs the guest's cycle (another driver of the process may be running).
    if (client == nullptr || e.offered.load(std::memory_order_acquire) != client) return;
    e.running.fetch_add(1, std::memory_order_seq_cst);
    if (const JackCycleHook* hook = e.hook.load(std::memory_order_seq_cst); hook != nullptr && hook->run != nullptr)
        hook->run(hook->arg, frames, sink, owner);
    e.running.fetch_sub(1, std::memory_order_release);
}

void JackSharedClient::setGuest(JackSharedClientGuest* guest) {
    Exchange& e = exchange();
    std::lock_guard lock(e.mutex);
    e.guest = guest;
    if (guest != nullptr && e.client != nullptr) guest->adoptSharedClient(e.client, e.serverName);
}

void JackSharedClient::removeGuest(JackSharedClientGuest* guest) {
    Exchange& e = exchange();
    std::lock_guard lock(e.mutex);
    if (e.guest != guest) return;
    if (e.client != nullptr) guest->releaseSharedClient(e.client);
    setHook(nullptr);
    e.guest = nullptr;
}

void JackSharedClient::setHook(const JackCycleHook* hook) {
    Exchange& e = exchange();
    e.hook.store(hook, std::memory_order_seq_cst);
    if (hook != nullptr) return;
    while (e.running.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void JackSharedClient::withOffer(const std::function<void(jack_client_t*, const std::string&)>& use) {
    Exchange& e = exchange();
    std::lock_guard lock(e.mutex);
    use(e.client, e.serverName);
}

}  // namespace av
