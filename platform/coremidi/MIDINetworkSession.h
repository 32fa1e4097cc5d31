#pragma once
// The network MIDI session. There is no network MIDI transport here: the session is a stand-in that
// stays disabled unless the user enables it (ZQ_MIDI_NETWORK=1, or `setUserEnabled`), and it never
// accepts a connection, whatever its policy. Changes are posted as
// MIDINetworkNotificationSessionDidChange on the default notification center.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coremidi/MIDIServices.h"

namespace cm {

inline constexpr const char* MIDINetworkNotificationSessionDidChange = "MIDINetworkNotificationSessionDidChange";
inline constexpr const char* MIDINetworkNotificationContactsDidChange = "MIDINetworkNotificationContactsDidChange";

enum MIDINetworkConnectionPolicy : std::uint32_t {
    MIDINetworkConnectionPolicy_NoOne = 0,
    MIDINetworkConnectionPolicy_HostsInContactList = 1,
    MIDINetworkConnectionPolicy_Anyone = 2,
};

struct MIDINetworkHost {
    std::string name, address;
    std::uint16_t port = 0;
    std::string description() const;
};

struct MIDINetworkConnection {
    MIDINetworkHost host;
    std::string description() const;
};

class MIDINetworkSession {
public:
    static MIDINetworkSession& defaultSession();

    // Whether the user allows the session at all (from ZQ_MIDI_NETWORK at start).
    bool userEnabled() const;
    void setUserEnabled(bool allowed);

    bool isEnabled() const;
    // Enabling is refused (the session stays disabled) unless the user allows it.
    void setEnabled(bool enabled);
    MIDINetworkConnectionPolicy connectionPolicy() const;
    void setConnectionPolicy(MIDINetworkConnectionPolicy policy);
    std::uint16_t networkPort() const { return 5004; }
    std::string networkName() const;
    std::string localName() const;
    // Always empty: the stand-in accepts no connection.
    std::vector<MIDINetworkConnection> connections() const { return {}; }
    std::vector<MIDINetworkHost> contacts() const { return {}; }
    MIDIEndpointRef sourceEndpoint() const { return 0; }
    MIDIEndpointRef destinationEndpoint() const { return 0; }
    std::string description() const;

private:
    MIDINetworkSession();
    mutable std::mutex mutex_;
    bool userEnabled_ = false;
    bool enabled_ = false;
    MIDINetworkConnectionPolicy policy_ = MIDINetworkConnectionPolicy_NoOne;
};

}  // namespace cm
