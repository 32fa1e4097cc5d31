/*
 * Asks a JACK server for a client within a bounded time and sorts the outcome into flags and a
 * text. openJackClient counts the free descriptors, then calls ask up to five times with growing
 * pauses. ask runs the request on a detached thread and shares a Request with it, so that either
 * side can finish first. When no client came, the errno and status of the last request decide what
 * is reported.
 */
#include "platform/avfoundation/drivers/JackClientOpen.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <jack/jack.h>

#include "platform/foundation/OpenFileLimit.h"

namespace av {

namespace {

// A limit of UINT64_MAX is left out of the text. With 3 free and a limit of 256 it reads "3 more
// may be opened under the limit of 256".
std::string tooFewDescriptors(const std::string& server, std::size_t free) {
    const std::uint64_t limit = fnd::openFileLimit();
    return fmt::format("too few files may still be opened to join the JACK server \"{}\": {} more may be opened under "
                       "the limit{} (ulimit -n), and a JACK client takes {}; raise the limit",
                       server, free, limit == UINT64_MAX ? std::string() : fmt::format(" of {}", limit),
                       kJackClientDescriptors);
}

// The status bits other than the catch-all, in words.
std::string statusWords(unsigned status) {
    // Several bits are joined with commas. JackFailure is not in the list, so a status of that bit
    // alone gives "no cause given".
    std::string words;
    const auto add = [&](unsigned bit, const char* text) {
        if ((status & bit) == 0) return;
        if (!words.empty()) words += ", ";
        words += text;
    };
    add(JackInvalidOption, "an option the server does not know");
    add(JackNameNotUnique, "the client name is taken");
    add(JackServerFailed, "the server could not be reached");
    add(JackServerError, "the server answered with an error");
    add(JackNoSuchClient, "no such client");
    add(JackLoadFailure, "an internal client did not load");
    add(JackInitFailure, "an internal client did not start");
    add(JackShmFailure, "the server's shared memory could not be reached");
    add(JackVersionError, "the server speaks another version of JACK");
    add(JackBackendError, "the server's backend failed");
    add(JackClientZombie, "the client was taken for dead");
    return words.empty() ? std::string("no cause given") : words;
}

jack_client_t* libjackOpen(const char* name, const char* server, unsigned* status) {
    jack_status_t s{};
    // libjack reads the trailing server argument only because JackServerName is among the options.
    jack_client_t* client =
        jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &s, server);
    *status = unsigned(s);
    return client;
}

void libjackClose(jack_client_t* client) { jack_client_close(client); }

// One request for a client, on a thread of its own so that a server that never answers holds up only
// that thread. Given up after `seconds`, the request is left to finish whenever it does: a client it
// brings then is closed at once.
struct Request {
    // Guards the fields below. Whichever of done and givenUp is set first under it decides who
    // owns the client: the caller that waited, or the request's thread, which closes it.
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false, givenUp = false;
    jack_client_t* client = nullptr;
    unsigned status = 0;
    int error = 0;
};

// False when the server gave no answer in time.
bool ask(JackClientOpener open, JackClientCloser close, const std::string& name, const std::string& server,
         double seconds, jack_client_t*& client, unsigned& status, int& error) {
    // Shared, because after a timeout the thread still uses it when ask has long returned.
    auto request = std::make_shared<Request>();
    try {
        // Everything is captured by value for the same reason: the caller's strings may be gone by
        // the time the server answers.
        std::thread([request, open, close, name, server] {
            unsigned s = 0;
            errno = 0;
            jack_client_t* c = open(name.c_str(), server.c_str(), &s);
            // errno belongs to the thread, so it has to be read here and carried over, and before
            // another call can change it.
            const int e = errno;
            std::lock_guard<std::mutex> lock(request->mutex);
            // The caller has left and will not look at the request again, so a late client must be
            // dealt with here.
            if (request->givenUp) {
                if (c != nullptr && close != nullptr) close(c);
                return;
            }
            request->client = c;
            request->status = s;
            request->error = e;
            request->done = true;
            request->answered.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: asked here, unbounded, as libjack asks.
        status = 0;
        errno = 0;
        client = open(name.c_str(), server.c_str(), &status);
        error = errno;
        return true;
    }
    std::unique_lock<std::mutex> lock(request->mutex);
    // Testing done also catches an answer that came before the wait began. On a timeout the lock
    // is held again, so givenUp cannot cross with an answer: the thread has either set done
    // already or will see givenUp.
    if (!request->answered.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return request->done; })) {
        request->givenUp = true;
        return false;
    }
    client = request->client;
    status = request->status;
    error = request->error;
    return true;
}

// The server answered, with an error that names no cause of its own (a name taken, another version,
// shared memory out of reach): worth asking again.
bool answeredWithAnError(unsigned status) {
    // JackFailure does not matter here: JackFailure with JackServerError is worth another request,
    // but with JackNameNotUnique added it is not, as asking again would meet the same refusal.
    return (status & JackServerError) != 0 &&
           (status & (JackServerFailed | JackNameNotUnique | JackVersionError | JackShmFailure | JackInvalidOption)) == 0;
}

}  // namespace

JackClientOpening openJackClient(const std::string& name, const std::string& server) {
    return openJackClient(name, server, &libjackOpen, &libjackClose);
}

JackClientOpening openJackClient(const std::string& name, const std::string& server, JackClientOpener open,
                                 JackClientCloser close, double answerSeconds) {
    JackClientOpening opening;
    // Counted once, before the first request; a shortage that arises later shows up as EMFILE
    // below.
    if (const std::size_t free = fnd::freeDescriptors(kJackClientDescriptors); free < kJackClientDescriptors) {
        opening.tooFewDescriptors = true;
        opening.why = tooFewDescriptors(server, free);
        return opening;
    }
    unsigned status = 0;
    int error = 0;
    int asked = 0;
    // The pause after each refused request; together they make 1.5 s. The -1 marks the fifth and
    // last request, after which there is no pause.
    for (const int waitMs : {100, 200, 400, 800, -1}) {
        status = 0;
        error = 0;
        ++asked;
        // Silence is not asked again: the earlier request may still be waiting on its thread, and
        // each new one could cost the full bound again.
        if (!ask(open, close, name, server, answerSeconds, opening.client, status, error)) {
            opening.noAnswer = true;
            opening.why = fmt::format("the JACK server \"{}\" took the request for a client and gave no answer in {:g} s "
                                      "(is it stopped?)",
                                      server, answerSeconds);
            return opening;
        }
        if (opening.client != nullptr) return opening;
        // Only an error the server may get over leads to another request. Running out of
        // descriptors, in this process or the whole system, ends the loop, as does any other
        // status.
        if (waitMs < 0 || error == EMFILE || error == ENFILE || !answeredWithAnError(status)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
    // errno is looked at before the status, because a shortage of descriptors can carry the same
    // status as a missing server.
    if (error == EMFILE) {
        // Another thread took the descriptors meanwhile.
        opening.tooFewDescriptors = true;
        opening.why = tooFewDescriptors(server, fnd::freeDescriptors(kJackClientDescriptors));
    } else if (error == ENFILE) {
        opening.tooFewDescriptors = true;
        opening.why = fmt::format("the system has too many files open to join the JACK server \"{}\"", server);
    } else if ((status & JackServerFailed) != 0 && (status & (JackServerError | JackVersionError | JackShmFailure)) == 0) {
        // JackServerFailed counts as no server only without the bits for a server error, another
        // version or shared memory, which point to a server that is there; those go to the full
        // text below.
        opening.noServer = true;
        opening.why = fmt::format("no JACK server \"{}\" is running", server);
    } else {
        // The time is the sum of the pauses, without the time the answers took: five requests give
        // 0.1 * (16 - 1) = 1.5 s, two give 0.1 s. After a single request the phrase is left out.
        opening.why = fmt::format("could not open a client on server \"{}\"{} (status 0x{:x}: {})", server,
                                  asked > 1 ? fmt::format(", asked {} times over {:.1f} s,", asked, 0.1 * ((1 << (asked - 1)) - 1)) : "",
                                  status, statusWords(status));
    }
    return opening;
}

}  // namespace av
