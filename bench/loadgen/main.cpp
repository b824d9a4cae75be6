// ocpp-loadgen: many simulated OCPP 1.6 charge points on one or two io threads.
//
// Each charge point is one WebSocket with two coroutines: a reader that matches answers to the
// requests in flight and queues replies to the central system's own requests, and a writer that
// is the only one to send (Beast allows one write at a time) and sleeps on a per-connection timer
// that the reader cancels to wake it. The main thread only watches counters and reports.
#include "loadgen/frame.hpp"
#include "loadgen/histogram.hpp"
#include "loadgen/options.hpp"
#include "loadgen/pacing.hpp"
#include "loadgen/report.hpp"
#include "loadgen/script.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace loadgen {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element, so every co_await below is followed by a test
// instead of a try block.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Written by one io thread and read by the main thread while the run goes on, hence the atomics.
// The counters are independent of each other, so relaxed updates are enough.
struct ThreadStats {
    std::atomic<std::uint64_t> up{0}, failed{0}, booted{0}, dropped{0}, sent{0}, answers{0},
        errors{0}, server_calls{0}, bad_frames{0};
    std::array<std::atomic<std::uint64_t>, kActionCount> answers_by_action{};
    Histogram latency;  // io thread only; read after it has stopped
};

// The plain fields are set before the first thread starts and not changed afterwards; what changes
// during the run is atomic. t0 is the zero of every time kept as a number.
struct Shared {
    const Options& opt;
    tcp::endpoint endpoint;
    std::string host_header;
    Clock::time_point t0;
    // No send time reaches this initial value, so no latency is recorded until the main thread
    // opens the window.
    std::atomic<std::int64_t> window_start_ns{INT64_MAX};
    std::atomic<bool> started{false};  // the ramp is over: scenarios may run
    std::atomic<bool> stopping{false};
};

class Worker;

// All its code runs on the one io thread of its Worker, so the reader and the writer share the
// fields below without locks. Both coroutines use `this`, so the object must stay alive as long as
// they can run.
class ChargePoint {
public:
    ChargePoint(Worker& w, std::uint64_t number);
    asio::awaitable<void> run();
    void grant();
    void wake() {
        if (!connecting_) wake_.cancel();  // the timer is the connect watchdog until then
    }

private:
    // A request sent and not yet answered; sent_ns counts from t0.
    struct Pending {
        std::uint64_t uid;
        std::int64_t sent_ns;
        Action action;
    };
    asio::awaitable<bool> connect();
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> sleep_until(Clock::time_point t);
    void handle(std::string_view text);
    void answered(std::string_view uid, const Frame& f, std::string_view text);

    Worker& w_;
    std::uint64_t number_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer rbuf_;
    asio::steady_timer wake_;
    ChargePointScript script_;
    std::vector<Pending> pending_;
    std::deque<std::string> replies_;
    // A call the script has already handed out but that has no permit yet. Keeping it here means
    // the script is not asked again after the wait.
    std::optional<Call> staged_;
    std::uint64_t next_uid_ = 0;
    std::uint32_t permits_ = 0;
    // True while this charge point stands in the Worker's waiting list, so it is never listed
    // twice.
    bool queued_ = false;
    bool open_ = false;
    bool connecting_ = false;
};

// One io_context with one thread and a share of the charge points. With two workers, the one with
// index 1 takes numbers 1, 3, 5 and so on, and half of the target rate.
class Worker {
public:
    Worker(Shared& shared, int index, int count)
        : shared_(shared), index_(index), count_(count),
          pacer_(shared.opt.rate / count) {}

    // The coroutines are spawned before the thread starts, because run() returns at once when
    // there is no work.
    void start() {
        asio::co_spawn(io_, ramp(), asio::detached);
        if (shared_.opt.rate > 0) asio::co_spawn(io_, pace(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Once join returns, nothing writes to this worker's statistics any more, and the main thread
    // may read the histogram.
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context& io() { return io_; }
    Shared& shared() { return shared_; }
    const Options& opt() const { return shared_.opt; }
    ThreadStats& stats() { return stats_; }
    std::int64_t now_ns() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - shared_.t0).count();
    }
    double now_s() const { return double(now_ns()) * 1e-9; }
    // Formats at most once per second, however many requests ask. The view points into stamp_,
    // which a later call may overwrite, so it has to be used at once; io thread only.
    std::string_view timestamp() {
        const auto t = std::time(nullptr);
        if (t != stamp_time_) {
            stamp_time_ = t;
            stamp_ = format_timestamp(t);
        }
        return stamp_;
    }
    void want_permit(ChargePoint* cp) { waiting_.push_back(cp); }
    // Called from the main thread when the measurement starts.
    void release() {
        // cps_ belongs to the io thread and may still be growing, so the walk is posted there
        // instead of running on the calling thread.
        asio::post(io_, [this] {
            for (auto& cp : cps_) cp->wake();
        });
    }

private:
    asio::awaitable<void> ramp() {
        asio::steady_timer timer(io_);
        const auto& o = opt();
        for (std::uint64_t i = std::uint64_t(index_); i < o.charge_points; i += std::uint64_t(count_)) {
            if (shared_.stopping) co_return;
            // An absolute time, so delays do not add up: if the thread falls behind, overdue
            // charge points start without further waiting.
            timer.expires_at(shared_.t0 + std::chrono::nanoseconds(std::int64_t(ramp_start(i, o.ramp) * 1e9)));
            co_await timer.async_wait(kAwait);
            auto cp = std::make_unique<ChargePoint>(*this, o.first + i);
            asio::co_spawn(io_, cp->run(), asio::detached);
            // Moving the pointer leaves the object where it is, so the `this` of the coroutine
            // just spawned stays valid.
            cps_.push_back(std::move(cp));
        }
    }

    // Hands out send permits at this thread's share of the target rate. Permits nobody could
    // use for more than 50 ms lapse, so a stall is followed by at most 50 ms worth of requests.
    asio::awaitable<void> pace() {
        asio::steady_timer timer(io_);
        // At 10000 requests per second the backlog is 500. The floor of 1 lets a slow rate, such
        // as 2 per second, hand out permits at all.
        const double backlog = std::max(1.0, pacer_.rate() * 0.05);
        for (;;) {
            const double now = now_s();
            auto due = pacer_.due(now);
            if (double(due) > backlog) {
                // The surplus is taken without being granted: with 800 due and a backlog of 500,
                // 300 lapse here.
                pacer_.take(due - std::uint64_t(backlog));
                due = std::uint64_t(backlog);
            }
            // First come, first served. Only granted permits are taken from the pacer; those
            // nobody waits for stay due for the next turn.
            while (due > 0 && !waiting_.empty()) {
                auto* cp = waiting_.front();
                waiting_.pop_front();
                cp->grant();
                pacer_.take(1);
                --due;
            }
            // Unclaimed permits can leave the next due time in the past; the 200 microsecond
            // minimum keeps the loop from spinning then.
            const double next = std::max(pacer_.next_due(), now + 200e-6);
            timer.expires_at(shared_.t0 + std::chrono::nanoseconds(std::int64_t(next * 1e9)));
            co_await timer.async_wait(kAwait);
        }
    }

    Shared& shared_;
    int index_;
    int count_;
    asio::io_context io_{1};
    ThreadStats stats_;
    RatePacer pacer_;
    std::deque<ChargePoint*> waiting_;
    std::vector<std::unique_ptr<ChargePoint>> cps_;
    std::time_t stamp_time_ = 0;
    std::string stamp_;
    std::thread thread_;
};

ChargePoint::ChargePoint(Worker& w, std::uint64_t number)
    : w_(w), number_(number), ws_(w.io()), wake_(w.io()), script_(w.opt().script) {}

// Called for a charge point that queued itself in write_loop. The cancel only schedules the
// writer, which finds the new permit when it resumes.
void ChargePoint::grant() {
    queued_ = false;
    ++permits_;
    wake_.cancel();
}

asio::awaitable<void> ChargePoint::run() {
    const bool connected = co_await connect();
    if (!connected) {
        ++w_.stats().failed;
        co_return;
    }
    ++w_.stats().up;
    // Set before either loop starts, since write_loop leaves at once when it is false.
    open_ = true;
    // The reader gets its own coroutine while the writer continues in this one; each ends by
    // itself when the connection fails.
    asio::co_spawn(w_.io(), read_loop(), asio::detached);
    co_await write_loop();
}

asio::awaitable<bool> ChargePoint::connect() {
    const auto& o = w_.opt();
    auto& sock = ws_.next_layer();
    beast::error_code ec;
    // Opened explicitly because bind needs an open socket. IPv4 matches what run() asks the
    // resolver for.
    sock.open(tcp::v4(), ec);
    if (ec) co_return false;
    if (o.sources > 1) {
        // Let connect() pick the port per destination, so each source address has its own
        // ephemeral port range.
        int one = 1;
        ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        const auto src = asio::ip::address_v4((127u << 24) | std::uint32_t(1 + number_ % std::uint64_t(o.sources)));
        sock.bind(tcp::endpoint(src, 0), ec);
        if (ec) co_return false;
    }
    // Watchdog for connect and handshake together; closing the socket fails whichever is running.
    connecting_ = true;
    wake_.expires_after(std::chrono::milliseconds(std::int64_t(o.connect_timeout * 1000)));
    wake_.async_wait([this](beast::error_code e) {
        // Cancelling gives an error and closes nothing. The test of connecting_ covers a timer
        // that had already expired when the handshake finished, with its handler still queued.
        if (!e && connecting_) ws_.next_layer().close();
    });
    auto connect_result = co_await sock.async_connect(w_.shared().endpoint, kAwait);
    bool ok = !std::get<0>(connect_result);
    if (ok) {
        sock.set_option(tcp::no_delay(true), ec);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::sec_websocket_protocol, "ocpp1.6");
        }));
        // Each message goes out as a single frame.
        ws_.auto_fragment(false);
        // Every connection has its own write buffer, so its size is multiplied by the number of
        // charge points.
        ws_.write_buffer_bytes(1024);
        ws_.text(true);
        websocket::response_type res;
        // Path "/ocpp/", prefix "CP-" and number 7 give "/ocpp/CP-7".
        const std::string target = o.target.path + o.prefix + std::to_string(number_);
        auto handshake_result = co_await ws_.async_handshake(res, w_.shared().host_header, target, kAwait);
        // A server that accepts the upgrade without choosing ocpp1.6 counts as a failed
        // connection.
        ok = !std::get<0>(handshake_result) && res[beast::http::field::sec_websocket_protocol] == "ocpp1.6";
    }
    // From here on the timer belongs to the writer, and wake() may cancel it.
    connecting_ = false;
    wake_.cancel();
    if (!ok) sock.close(ec);
    co_return ok;
}

asio::awaitable<void> ChargePoint::read_loop() {
    for (;;) {
        auto read_result = co_await ws_.async_read(rbuf_, kAwait);
        if (std::get<0>(read_result)) break;
        const auto n = std::get<1>(read_result);
        const auto data = rbuf_.cdata();
        // The view points into rbuf_, so the bytes are consumed only after handle() has returned.
        // A flat_buffer keeps them contiguous, which a single view needs.
        handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
        rbuf_.consume(n);
    }
    // Connections that end because the run is over are not counted as lost.
    if (!w_.shared().stopping) ++w_.stats().dropped;
    // Cleared before the wake-up, so that a sleeping writer sees it and leaves its loop.
    open_ = false;
    wake_.cancel();
}

void ChargePoint::handle(std::string_view text) {
    // Typical frames are parsed without touching the heap; a larger one makes the resource
    // allocate more. The Frame is declared after the resource and so is destroyed before it.
    unsigned char scratch[4096];
    boost::json::monotonic_resource mr(scratch, sizeof scratch);
    Frame f;
    if (!f.parse(text, &mr)) {
        ++w_.stats().bad_frames;
        return;
    }
    if (f.type() == MessageType::kCall) {
        // The reply is a string of its own, since the frame and its text are gone by the time the
        // writer sends it.
        replies_.push_back(result_frame(f.uid(), answer_payload(f.action())));
        ++w_.stats().server_calls;
    } else {
        answered(f.uid(), f, text);
    }
    // An answer frees a place in the window and may advance the script, and a reply waits to be
    // sent; in each case the writer has to look again.
    wake_.cancel();
}

void ChargePoint::answered(std::string_view uid_text, const Frame& f, std::string_view text) {
    std::uint64_t uid = 0;
    auto [p, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    // A linear search is enough: pending_ holds at most `window` entries. Text that is no number
    // leaves uid at 0, which is never issued, as ids start at 1.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& q) { return q.uid == uid; });
    if (ec != std::errc() || it == pending_.end()) {
        ++w_.stats().bad_frames;
        return;
    }
    // Copied out first, because the last entry then overwrites it. The order of pending_ carries
    // no meaning, so this avoids shifting the rest.
    const Pending q = *it;
    *it = pending_.back();
    pending_.pop_back();

    auto& st = w_.stats();
    const auto now = w_.now_ns();
    // Requests sent before the window opened are left out even when answered inside it, so ramp-up
    // latencies do not mix in. They still count as answers below.
    if (q.sent_ns >= w_.shared().window_start_ns.load(std::memory_order_relaxed))
        st.latency.record(std::uint64_t(now - q.sent_ns));
    st.answers.fetch_add(1, std::memory_order_relaxed);
    st.answers_by_action[std::size_t(q.action)].fetch_add(1, std::memory_order_relaxed);
    // Read before the script sees the answer; comparing with the state afterwards counts each boot
    // at the moment it happens.
    const bool was_booted = script_.booted();
    if (f.type() == MessageType::kCallError) {
        // The first refusal says most about a misbehaving run; later ones are only counted.
        static std::atomic<bool> shown{false};
        // exchange returns the old value, so just one caller prints, even with two io threads.
        if (!shown.exchange(true))
            std::fprintf(stderr, "first CALLERROR, to %s: %.*s\n", std::string(action_name(q.action)).c_str(),
                         int(text.size()), text.data());
        st.errors.fetch_add(1, std::memory_order_relaxed);
        // Seconds since t0, the same scale that next() gets from now_s().
        script_.on_error(q.action, double(now) * 1e-9);
    } else {
        script_.on_result(q.action, f.payload(), double(now) * 1e-9);
    }
    if (!was_booted && script_.booted()) ++st.booted;
}

// Returns on expiry and on cancel alike, so callers must test their condition again. No wake-up is
// lost between test and wait, because both run on one thread without a suspension between them.
// time_point::max() means until cancelled.
asio::awaitable<void> ChargePoint::sleep_until(Clock::time_point t) {
    wake_.expires_at(t);
    co_await wake_.async_wait(kAwait);
}

// Each turn sends at most one message. After a sleep the loop starts over rather than going on, as
// replies, answers or a closed connection may have come in meanwhile.
asio::awaitable<void> ChargePoint::write_loop() {
    const auto& o = w_.opt();
    const bool paced = o.rate > 0;
    pending_.reserve(o.window);
    while (open_ && !w_.shared().stopping) {
        // Lives across the co_await below, since asio::buffer refers to the text without copying
        // it.
        std::string text;
        // Replies go first and need neither a place in the window nor a permit, so a full window
        // cannot hold up the answer to the central system.
        if (!replies_.empty()) {
            text = std::move(replies_.front());
            replies_.pop_front();
        } else {
            if (!staged_) {
                if (pending_.size() >= o.window) {
                    co_await sleep_until(Clock::time_point::max());
                    continue;
                }
                // Scenario traffic waits for the end of the ramp, so that a busy server still
                // takes the remaining connections and the measurement sees them all.
                if (script_.booted() && !w_.shared().started.load(std::memory_order_relaxed)) {
                    co_await sleep_until(Clock::time_point::max());
                    continue;
                }
                // The script decides from the time and the number of open requests whether to
                // send, to wait until a moment or to wait for an event.
                Step step = script_.next(w_.now_s(), w_.timestamp(), pending_.size());
                if (step.kind == Step::Kind::kSleepUntil) {
                    // step.until is in seconds since t0; a wake-up before that just makes the loop
                    // ask again.
                    co_await sleep_until(w_.shared().t0 + std::chrono::nanoseconds(std::int64_t(step.until * 1e9)));
                    continue;
                }
                if (step.kind != Step::Kind::kSend) {
                    // No time is given, so only an event such as an answer can wake the writer.
                    co_await sleep_until(Clock::time_point::max());
                    continue;
                }
                staged_ = std::move(step.call);
            }
            // Boot belongs to the ramp-up; only the scenario's requests are paced.
            if (paced && staged_->action != Action::kBootNotification) {
                if (permits_ == 0) {
                    if (!queued_) {
                        queued_ = true;
                        // The call stays in staged_ during the wait, so the next turn comes
                        // straight back to this test.
                        w_.want_permit(this);
                    }
                    co_await sleep_until(Clock::time_point::max());
                    continue;
                }
                --permits_;
            }
            const auto uid = ++next_uid_;
            text = call_frame(uid, action_name(staged_->action), staged_->payload);
            // Registered before the write, because the answer can be read while async_write is
            // still suspended; otherwise it would be counted as a bad frame. The time is also
            // taken here, so latency includes the write.
            pending_.push_back(Pending{uid, w_.now_ns(), staged_->action});
            staged_.reset();
            w_.stats().sent.fetch_add(1, std::memory_order_relaxed);
        }
        auto write_result = co_await ws_.async_write(asio::buffer(text), kAwait);
        if (std::get<0>(write_result)) break;
    }
    // Also covers a failed write, after which the connection sends nothing more.
    open_ = false;
}

// ------------------------------------------------------------------------------------------------

struct Totals {
    std::uint64_t up = 0, failed = 0, booted = 0, dropped = 0, sent = 0, answers = 0, errors = 0,
                  server_calls = 0, bad_frames = 0;
    std::array<std::uint64_t, kActionCount> by_action{};
};

// The threads keep counting while this adds up, so the fields are not one consistent snapshot;
// small differences between them are normal during a run.
Totals totals(const std::vector<std::unique_ptr<Worker>>& workers) {
    Totals t;
    for (const auto& w : workers) {
        auto& s = w->stats();
        t.up += s.up;
        t.failed += s.failed;
        t.booted += s.booted;
        t.dropped += s.dropped;
        t.sent += s.sent;
        t.answers += s.answers;
        t.errors += s.errors;
        t.server_calls += s.server_calls;
        t.bad_frames += s.bad_frames;
        for (std::size_t a = 0; a < kActionCount; ++a) t.by_action[a] += s.answers_by_action[a];
    }
    return t;
}

// Resident memory as the kernel reports it, in kB; atoll skips the blanks and stops at the unit.
// Gives -1 without a pid or when the process is gone.
std::int64_t read_rss_kib(int pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

// User plus system CPU seconds of a process (all its threads); -1 when unreadable.
double read_cpu_seconds(int pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return -1;
    // Skipping ") " lands on field 3, which is why the loop starts counting there.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The kernel counts clock ticks: 250 ticks at 100 per second are 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void raise_fd_limit(std::uint64_t needed) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= needed) return;
    rlimit want = rl;
    want.rlim_cur = needed;
    // Raising the hard limit needs privilege. When that is refused, the soft limit goes up to the
    // existing hard limit and the run continues with a warning.
    if (want.rlim_max < needed) want.rlim_max = needed;  // works when privileged
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
        want.rlim_cur = rl.rlim_max;
        want.rlim_max = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &want);
        std::fprintf(stderr, "warning: open files limited to %llu, fewer than %llu connections may open\n",
                     static_cast<unsigned long long>(rl.rlim_max), static_cast<unsigned long long>(needed));
    }
}

// Returns only when the host cannot be resolved; otherwise the process ends in _exit at the
// bottom.
int run(const Options& o) {
    // One descriptor per connection, plus some for the event loops, the standard streams and
    // /proc.
    raise_fd_limit(o.charge_points + 64);

    // Positional, so the order must follow the fields of Shared.
    Shared shared{o, {}, {}, {}, {INT64_MAX}, {false}, {false}};
    {
        asio::io_context io;
        tcp::resolver resolver(io);
        beast::error_code ec;
        auto results = resolver.resolve(tcp::v4(), o.target.host, o.target.port, ec);
        if (ec || results.empty()) {
            std::fprintf(stderr, "cannot resolve %s:%s\n", o.target.host.c_str(), o.target.port.c_str());
            return 2;
        }
        shared.endpoint = results.begin()->endpoint();
        shared.host_header = o.target.host + ":" + o.target.port;
    }

    const std::int64_t rss_start = read_rss_kib(o.pid);
    // Slightly in the future, so the threads are running before the first connection is due.
    shared.t0 = Clock::now() + std::chrono::milliseconds(10);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<Worker>(shared, i, o.threads));
    for (auto& w : workers) w->start();

    // Upper bound for the ramp: charge points that never settle cannot hold back the measurement
    // beyond it.
    const double ramp_limit = ramp_duration(o.charge_points, o.ramp) + o.connect_timeout + 10.0;
    auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    std::optional<Clock::time_point> window_start;
    Totals at_window{};
    double cpu_at_window = -1;
    double settled_s = 0;
    auto last_progress = Clock::now();
    std::uint64_t last_answers = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto t = totals(workers);
        if (!window_start) {
            const bool settled = t.booted + t.failed + t.dropped >= o.charge_points;
            if (settled || since(shared.t0) > ramp_limit) {
                window_start = Clock::now();
                settled_s = since(shared.t0);
                // Stored before started is set and the workers are released, so the scenario
                // requests that follow fall inside the window.
                shared.window_start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*window_start - shared.t0).count();
                at_window = t;
                cpu_at_window = read_cpu_seconds(o.pid);
                // Nothing to measure without a single connection, so the run goes straight to the
                // report.
                if (t.up == 0) break;
                shared.started = true;
                // Has to come after started is set: a writer woken earlier would find it false and
                // go back to sleep.
                for (auto& w : workers) w->release();
            }
        } else {
            // Tested about every 5 ms, so the run can end with somewhat more answers than asked
            // for.
            const bool enough = o.requests > 0 && t.answers - at_window.answers >= o.requests;
            if (enough || since(*window_start) >= o.duration) break;
        }
        if (!o.quiet && since(last_progress) >= 1.0) {
            const double dt = since(last_progress);
            last_progress = Clock::now();
            std::fprintf(stderr,
                         "[%7.1fs] %s up %llu failed %llu booted %llu dropped %llu | sent %llu answers %llu "
                         "errors %llu | %.0f answers/s\n",
                         since(shared.t0), window_start ? "measure" : "ramp   ",
                         (unsigned long long)t.up, (unsigned long long)t.failed, (unsigned long long)t.booted,
                         (unsigned long long)t.dropped, (unsigned long long)t.sent, (unsigned long long)t.answers,
                         (unsigned long long)t.errors, double(t.answers - last_answers) / dt);
            last_answers = t.answers;
        }
    }
    const double window = window_start ? since(*window_start) : 0.0;
    const std::int64_t rss_end = read_rss_kib(o.pid);
    const double cpu_end = read_cpu_seconds(o.pid);
    // Taken before the workers are stopped, so that the shutdown does not show in the counts.
    const auto end = totals(workers);
    shared.stopping = true;
    for (auto& w : workers) w->stop();

    Results r;
    r.scenario = std::string(scenario_name(o.script.scenario));
    r.url = o.url;
    r.charge_points = o.charge_points;
    r.window = o.window;
    r.rate = o.rate;
    r.up = end.up;
    r.failed = end.failed;
    r.booted = end.booted;
    r.dropped = end.dropped;
    r.sent = end.sent;
    r.answers = end.answers;
    r.errors = end.errors;
    r.server_calls = end.server_calls;
    r.bad_frames = end.bad_frames;
    r.settled_s = settled_s;
    r.measured_s = window;
    r.measured_answers = end.answers - at_window.answers;
    for (std::size_t a = 0; a < kActionCount; ++a)
        r.measured_by_action[a] = end.by_action[a] - at_window.by_action[a];
    // Only possible now that every io thread has been joined, since the histograms are not atomic.
    for (auto& w : workers) r.latency.merge(w->stats().latency);
    r.rss_start_kib = rss_start;
    r.rss_end_kib = rss_end;
    // Needs both readings; when one failed, the field keeps its default.
    if (cpu_at_window >= 0 && cpu_end >= 0) r.server_cpu_s = cpu_end - cpu_at_window;

    if (o.json) {
        // With JSON asked for, the table moves to stderr, so stdout holds nothing but the JSON
        // line.
        std::fputs(render_table(r).c_str(), stderr);
        std::fputs((render_json(r) + "\n").c_str(), stdout);
    } else {
        std::fputs(render_table(r).c_str(), stdout);
    }
    // _exit does not flush stdio, so output still buffered would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    // Tearing down tens of thousands of sockets and suspended coroutines buys nothing here.
    _exit(end.up > 0 ? 0 : 1);
}

}  // namespace
}  // namespace loadgen

// Exit status: 0 for help or when at least one charge point connected, 1 when none did, 2 for bad
// options or an unknown host.
int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = loadgen::parse_options(args);
    if (parsed.help) {
        std::fputs(loadgen::usage().c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "ocpp-loadgen: %s (see --help)\n", parsed.error.c_str());
        return 2;
    }
    return loadgen::run(*parsed.options);
}
