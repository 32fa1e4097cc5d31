/*
 * Holds the state of a network MIDI session that has no transport: the user's permission, the
 * enabled flag and a policy that is only stored, all guarded by one mutex. The session is enabled
 * only while the user permits it. A change of the enabled flag is posted once the mutex is
 * released.
 */
#include "platform/coremidi/MIDINetworkSession.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/foundation/NotificationCenter.h"

namespace cm {

std::string MIDINetworkHost::description() const {
    return fmt::format("<MIDINetworkHost name={} address={} port={}>", name, address, port);
}

std::string MIDINetworkConnection::description() const {
    return fmt::format("<MIDINetworkConnection host={}>", host.description());
}

MIDINetworkSession& MIDINetworkSession::defaultSession() {
    static MIDINetworkSession* session = new MIDINetworkSession();
    return *session;
}

MIDINetworkSession::MIDINetworkSession() {
    const char* env = std::getenv("ZQ_MIDI_NETWORK");
    // Only the exact value 1 permits the session; true or yes leave it off.
    userEnabled_ = env != nullptr && std::string(env) == "1";
}

bool MIDINetworkSession::userEnabled() const {
    std::lock_guard lock(mutex_);
    return userEnabled_;
}

void MIDINetworkSession::setUserEnabled(bool allowed) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        userEnabled_ = allowed;
        // Withdrawing permission also disables an enabled session; granting it enables nothing
        // until setEnabled is called.
        if (!allowed && enabled_) {
            enabled_ = false;
            changed = true;
        }
    }
    // Posted unlocked, so that an observer may call isEnabled without waiting for a mutex its own
    // thread holds.
    if (changed) fnd::NotificationCenter::defaultCenter().post(MIDINetworkNotificationSessionDidChange, this);
}

bool MIDINetworkSession::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void MIDINetworkSession::setEnabled(bool enabled) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const bool now = enabled && userEnabled_;
        // Compares the effective state: enabling a disabled session without permission changes
        // nothing and posts nothing.
        changed = now != enabled_;
        enabled_ = now;
    }
    if (changed) fnd::NotificationCenter::defaultCenter().post(MIDINetworkNotificationSessionDidChange, this);
}

MIDINetworkConnectionPolicy MIDINetworkSession::connectionPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

void MIDINetworkSession::setConnectionPolicy(MIDINetworkConnectionPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

std::string MIDINetworkSession::localName() const {
    char host[256] = {};
    // The zeroed buffer and the size less one keep the name terminated even when it is cut.
    if (gethostname(host, sizeof host - 1) != 0) return "localhost";
    return host;
}

std::string MIDINetworkSession::networkName() const { return localName(); }

std::string MIDINetworkSession::description() const {
    return fmt::format("<MIDINetworkSession enabled={} policy={} port={} name={}>", isEnabled() ? "true" : "false",
                       unsigned(connectionPolicy()), networkPort(), networkName());
}

}  // namespace cm
