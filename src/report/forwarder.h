// The forwarder: hands the spool's runs to the line's database on a thread of its own, so
// that no step ever waits for the network. A database that cannot be reached (an outage)
// is tried again after 1 s, then 2, 4, ... up to 30 s; one that refuses (who we are, what
// it holds, what we may do) is reported at once and tried no more. Runs go oldest first,
// each event in the order it was spooled; the database takes a row it holds already as
// done, so a forward cut off anywhere and started again stores every row once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "report/db_connection.h"

namespace report {

struct ForwardTiming {
    std::chrono::milliseconds retry_first{1000};
    std::chrono::milliseconds retry_max{30000};
    std::chrono::milliseconds heartbeat{10000};   // the live run's heartbeat, also mid-step
    std::chrono::milliseconds call{3000};         // each connection and statement of a server
    // WXTEST_BATCH_TIMING="retry=MS,retry_max=MS,heartbeat=MS,call=MS" shortens them (for
    // tests); a word that does not read leaves its value.
    static ForwardTiming from_environment();
};

class Forwarder {
public:
    // `own_uuid`: the run this process spools now ("" for --forward), the one run it sends
    // heartbeats for. `refused` is called from the forwarder's thread with the message.
    Forwarder(std::string spool_path, std::string target, std::string own_uuid, ForwardTiming timing,
              std::function<void(const std::string&)> refused);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    void start();
    void wake();   // something new is in the spool
    // Once *flag is not 0 (a stop was asked) only the own run is forwarded: what else waits
    // stays in the spool for the next run, so that the reports need not wait for it.
    void own_run_only_after(const volatile std::sig_atomic_t* flag) { stop_ = flag; }
    // One more try, then forwards until the spool holds nothing for the target, or the
    // target is out or refuses; ends the thread.
    void finish();
    // The same by a cutoff: `until` is asked again and again while the forwarder works (a
    // stop request may bring it forward), and once it has passed the forwarder leaves what
    // it has not forwarded in the spool; a call that waits for the database gives up then.
    void finish(const std::function<std::chrono::steady_clock::time_point()>& until);

    bool refused() const;
    // After finish(): how many runs still wait in the spool for the target.
    size_t waiting() const;
    // "stored in TARGET" or "stored in the spool; N runs wait for TARGET"; "not all stored
    // in TARGET: the spool could not be read" when the spool does not read.
    std::string stored() const;
    // While the forwarder still works: "in the spool, forwarding to TARGET" when something
    // waits, else as stored().
    std::string stored_so_far() const;
    // Why the spool could not be read ("the spool PATH: REASON"), by the forwarder or by
    // stored(); "" when it could.
    std::string spool_error() const;

private:
    enum class Pass { Done, Pending, Outage, Refused };
    void loop();

    std::string spool_path_, target_, shown_, own_uuid_;
    ForwardTiming timing_;
    std::function<void(const std::string&)> on_refused_;
    mutable std::mutex mutex_;
    std::condition_variable cue_, ended_;
    bool woken_ = false, finishing_ = false, refused_ = false, done_ = false;
    db::Cutoff cutoff_;
    mutable std::string spool_error_;
    const volatile std::sig_atomic_t* stop_ = nullptr;
    std::thread thread_;
};

}   // namespace report
