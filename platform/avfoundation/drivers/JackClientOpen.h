#pragma once
// Opening a JACK client (never starting a server), with the cause of a failure in words. libjack takes
// some eight descriptors for a client and, when the limit on open files runs out halfway, reports a
// server that "failed" (the same status as no server at all) or crashes outright: so the descriptors
// are counted first, and a client that would not fit is not asked for.

#include <cstddef>
#include <string>

typedef struct _jack_client jack_client_t;

namespace av {

// Free descriptors asked for before a client is opened: the eight it takes, and room for another
// thread that opens a file meanwhile.
inline constexpr std::size_t kJackClientDescriptors = 10;

// How long one request for a client may wait for the server's answer. A server that took the connection
// and never answers (a jackd stopped with Ctrl-Z or SIGSTOP) would keep libjack reading for as long as it
// stays stopped; a running one answers within a second even on a busy machine.
inline constexpr double kJackAnswerSeconds = 5.0;

struct JackClientOpening {
    jack_client_t* client = nullptr;
    // Why there is no client: "no JACK server "<name>" is running", or too few descriptors, or what the
    // server's status says. Empty on success.
    std::string why;
    // The limit on open files was the cause (the server may well be running).
    bool tooFewDescriptors = false;
    // No server answered by that name.
    bool noServer = false;
    // A server took the request and gave no answer within the bound (it may be stopped).
    bool noAnswer = false;
};

// Opens client `name` on server `server` (JackNoStartServer | JackServerName), libjack's own messages
// going wherever the caller set them. A server that was reached but answered with an error is asked
// again a few times over about 1.5 s: on a busy machine its notices to the other clients time out and
// it refuses a client it takes a moment later. A request the server leaves unanswered for
// kJackAnswerSeconds is given up (`noAnswer`): the request goes on in the background, and a client it
// still brings is closed there.
JackClientOpening openJackClient(const std::string& name, const std::string& server);

// The same through `open` and `close` in place of libjack's jack_client_open (its status as an unsigned)
// and jack_client_close, and with a bound of its own, for tests.
using JackClientOpener = jack_client_t* (*)(const char* name, const char* server, unsigned* status);
using JackClientCloser = void (*)(jack_client_t* client);
JackClientOpening openJackClient(const std::string& name, const std::string& server, JackClientOpener open,
                                 JackClientCloser close = nullptr, double answerSeconds = kJackAnswerSeconds);

}  // namespace av
