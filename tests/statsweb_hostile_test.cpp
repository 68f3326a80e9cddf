// SPDX-License-Identifier: Apache-2.0
// statsweb against hostile clients, each kind of attack once, against the real server on
// loopback: malformed and smuggling shapes, parameter extremes, the data file replaced by
// anything while requests run, slowloris from several addresses, clients that never read, a
// flood of expensive requests next to a monitoring client, TLS versions, signals and bad
// credentials. Extra client hosts are loopback addresses 127.0.0.2 and up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "handler.h"
#include "settings.h"
#include "statsweb_util.h"
#include "store.h"

namespace {

using namespace webtest;
using zeltest::read_file;
using zeltest::TempDir;
using Clock = std::chrono::steady_clock;

long rss_kib(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : strtol(s.c_str() + p + 6, nullptr, 10);
}

bool loopback_alias_works() {
    Conn probe;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.9", &a.sin_addr);
    bool ok = bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

std::string json_member(const std::string &json, const std::string &key) {
    Json j;
    if (!JsonReader::parse(json, j) || j.get(key) == nullptr) return "?";
    const Json *v = j.get(key);
    if (v->kind == Json::Bool) return v->b ? "true" : "false";
    return v->kind == Json::Null ? "null" : v->str;
}

// Everything the server sends on a connection until it closes it (or 3 s pass: "open" then).
std::string read_to_close(Conn &c, bool &closed) {
    std::string all;
    char buf[65536];
    closed = false;
    for (;;) {
        struct pollfd p = {c.fd(), POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return all;
        const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return all;
        }
        all.append(buf, size_t(n));
    }
}

// Status lines in what a connection got: one per answer.
int status_lines(const std::string &all) {
    int n = all.compare(0, 5, "HTTP/") == 0;
    for (size_t p = all.find("\r\nHTTP/1."); p != std::string::npos;
         p = all.find("\r\nHTTP/1.", p + 1)) {
        n++;
    }
    return n;
}

class StatswebHostile : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra = {}) {
        file_ = dir_.file("csstats.zel");
        if (access(file_.c_str(), F_OK) != 0) {
            ASSERT_TRUE(statsgen(file_));
        }
        std::vector<std::string> args = {"-i", file_, "-l", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(srv_.start(args, dir_.file("server.err"))) << srv_.log();
        port_ = srv_.port();
    }
    // A server still running stops by SIGTERM with status 0 (a sanitizer's report would make
    // it another).
    void TearDown() override {
        if (srv_.alive()) {
            EXPECT_EQ(srv_.stop(), 0) << srv_.log();
        }
    }
    TempDir dir_;
    std::string file_;
    Server srv_;
    int port_ = 0;
};

// Raw requests: each answered with the status given (0: 400 or closed), never 5xx, and the
// server answers the next client as before.
TEST_F(StatswebHostile, MalformedRequestsAndParameterExtremes) {
    start();
    const std::string end = "Host: x\r\nConnection: close\r\n\r\n";
    auto get_line = [&](const std::string &target) {
        return "GET " + target + " HTTP/1.1\r\n" + end;
    };
    auto many = [](const std::string &one, int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += (i ? "&" : "") + one;
        return s;
    };
    std::string headers3000;
    for (int i = 0; i < 3000; i++) headers3000 += "X-J: 0123456789\r\n";
    struct Case {
        const char *what;
        std::string raw;
        int want;  // 0: 400 or the connection closed
    };
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 0},
        {"control bytes", std::string("\x01\x02\x03 hello\r\n\r\n"), 0},
        {"no version", "GET /status\r\n\r\n", 0},
        {"HTTP/1.1 without Host", "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"space in the URL", "GET /sta tus HTTP/1.1\r\n" + end, 0},
        {"two lengths", "GET /status HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n" + end,
         400},
        {"two lengths smuggling a request",
         "GET /status HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 24\r\n" + end +
             "GET /metrics HTTP/1.1\r\n\r\n",
         400},
        {"length and chunks",
         "GET /status HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n" + end +
             "0\r\n\r\n",
         400},
        {"length not a number", "GET /status HTTP/1.1\r\nContent-Length: abc\r\n" + end, 400},
        {"%00 in the path", get_line("/status%00"), 400},
        {"%00 in a value", get_line("/table?f=ucpu%00junk"), 400},
        {"%00 in a name", get_line("/table?f%00x=ucpu"), 400},
        {"600 parameters", get_line("/table?" + many("f=ucpu", 600)), 431},
        {"3000 empty parameters", get_line("/table?" + many("a", 3000)), 431},
        {"255 parameters", get_line("/table?" + many("f=ucpu", 255)), 200},
        {"100 kB URL", get_line("/table?f=" + std::string(100000, 'u')), 414},
        {"3000 headers", "GET /status HTTP/1.1\r\n" + headers3000 + end, 431},
        {"bad escape", get_line("/table?f=%zz"), 400},
        {"widest chart", get_line("/chart?f=cpu&x=4294967295&y=4294967295"), 200},
        {"width of 30 digits", get_line("/chart?f=cpu&x=" + std::string(30, '9')), 200},
        {"zero size", get_line("/chart?f=cpu&x=0&y=0"), 200},
        {"negative width", get_line("/chart?f=cpu&x=-5"), 400},
        {"range 4", get_line("/table?f=ucpu&r=4"), 400},
        {"every field 200 times", get_line("/table?" + many("f=*", 200) + "&r=3"), 200},
        {"unknown field of 20 kB", get_line("/table?f=" + std::string(20000, 'x')), 400},
        {"export of 2^32-1 entries", get_line("/data?n=1001&m=4294967295&multi=1"), 200},
        {"export of 2^32", get_line("/data?n=1001&m=4294967296"), 400},
        {"absolute URL", "GET http://x/status HTTP/1.1\r\n" + end, 404},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + end, 404},
        {"POST with a body", "POST /status HTTP/1.1\r\nContent-Length: 3\r\n" + end + "abc", 413},
        {"C1 control in a label", get_line("/openmetrics?r=3&job=a%C2%85b"), 400},
        {"C0 control in a label", get_line("/openmetrics?r=3&instance=a%09b"), 400},
    };
    for (const Case &c : cases) {
        Conn conn;
        ASSERT_TRUE(conn.connect_to(port_)) << c.what;
        conn.send_raw(c.raw);
        Reply r = conn.read_reply("GET");
        if (c.want == 0) {
            EXPECT_TRUE(r.status == 0 || r.status == 400) << c.what << ": " << r.status;
        } else {
            EXPECT_EQ(r.status, c.want) << c.what << ": " << r.body;
        }
        EXPECT_LT(r.status, 500) << c.what;
        ASSERT_EQ(get(port_, "/status").status, 200) << "after " << c.what;
    }
    EXPECT_TRUE(srv_.alive());
}

// The parser as strict as the page says: each of these gets exactly one answer, 400 (or 431),
// and the connection closed, so that nothing after it (a body, a hidden second request) is read
// as a request; the ones that look alike but are sound are answered and kept open.
TEST_F(StatswebHostile, StrictParserClosesAfterEveryRefusal) {
    start();
    const std::string host = "Host: x\r\n";
    const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    auto params = [](int n) {
        std::string s = "/status?";
        for (int i = 0; i < n; i++) s += (i ? "&p" : "p") + std::to_string(i) + "=1";
        return s;
    };
    struct Case {
        const char *what;
        std::string raw;
        int want;
        bool closed;  // the server closes the connection after its one answer
    };
    const Case cases[] = {
        {"raw NUL in the path", std::string("GET /stat\0us HTTP/1.1\r\n", 24) + host + "\r\n", 400,
         true},
        {"raw NUL in a parameter",
         std::string("GET /table?f=ucpu\0x HTTP/1.1\r\n", 31) + host + "\r\n", 400, true},
        {"raw NUL in a header",
         "GET /status HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 13), 400, true},
        {"raw NUL in the last header",
         "GET /status HTTP/1.1\r\n" + std::string("X-A: a\0b\r\n", 11) + host + "\r\n", 400, true},
        {"two different lengths",
         "GET /status HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 37\r\n\r\n" +
             smuggled,
         400, true},
        {"space before the colon of a length",
         "GET /status HTTP/1.1\r\n" + host + "Content-Length : 37\r\n\r\n" + smuggled, 400, true},
        {"tab before the colon",
         "GET /status HTTP/1.1\r\n" + host + "Content-Length\t: 37\r\n\r\n" + smuggled, 400, true},
        {"obs-folded length",
         "GET /status HTTP/1.1\r\n" + host + "Content-Length:\r\n 37\r\n\r\n" + smuggled, 400,
         true},
        {"obs-folded header", "GET /status HTTP/1.1\r\n" + host + "X-A: 1\r\n 2\r\n\r\n", 400,
         true},
        {"empty header name",
         "GET /status HTTP/1.1\r\n" + host + ": x\r\nContent-Length: 37\r\n\r\n" + smuggled, 400,
         true},
        {"two Host headers", "GET /status HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        {"HTTP/1.1 without Host", "GET /status HTTP/1.1\r\n\r\n", 400, true},
        {"length not a number",
         "GET /status HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n" + smuggled, 400, true},
        {"negative length",
         "GET /status HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n" + smuggled, 400, true},
        {"length beyond 64 bits",
         "GET /status HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n" +
             smuggled,
         413, true},

        {"256 parameters", "GET " + params(256) + " HTTP/1.1\r\n" + host + "\r\n", 431, true},
        {"a body", "POST /status HTTP/1.1\r\n" + host + "Content-Length: 37\r\n\r\n" + smuggled,
         413, true},
        // Sound look-alikes.
        {"255 parameters", "GET " + params(255) + " HTTP/1.1\r\n" + host + "\r\n", 200, false},
        {"one parameter and 300 question marks",
         "GET /status?a=1" + std::string(300, '?') + " HTTP/1.1\r\n" + host + "\r\n", 200, false},
        {"600 empty parameters",
         "GET /status?" + std::string(600, '&') + " HTTP/1.1\r\n" + host + "\r\n", 200, false},
        {"length 0", "GET /status HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 200, false},
        {"HTTP/1.0 without Host", "GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
         false},
    };
    // libmicrohttpd checks the value of a length itself, before the server sees the request (see
    // the rows of lengths that are not numbers): after a sound request on the same connection
    // too, the refusal is one answer and the end of the connection.
    {
        Conn conn;
        ASSERT_TRUE(conn.connect_to(port_));
        conn.send_raw("GET /metrics HTTP/1.1\r\n" + host + "\r\nGET /status HTTP/1.1\r\n" + host +
                      "Content-Length: 1x\r\n\r\n" + smuggled);
        bool closed = false;
        const std::string all = read_to_close(conn, closed);
        const size_t refusal = all.find("HTTP/1.1 400");
        ASSERT_NE(refusal, std::string::npos) << all.substr(0, 2000);
        EXPECT_EQ(all.compare(0, 15, "HTTP/1.1 200 OK"), 0) << all.substr(0, 200);
        EXPECT_EQ(status_lines(all.substr(refusal)), 1) << all.substr(refusal);
        EXPECT_TRUE(closed);
    }
    for (const Case &c : cases) {
        Conn conn;
        ASSERT_TRUE(conn.connect_to(port_)) << c.what;
        conn.send_raw(c.raw);
        bool closed = false;
        const std::string all = read_to_close(conn, closed);
        const int status = all.size() > 12 ? atoi(all.c_str() + 9) : 0;
        EXPECT_EQ(status, c.want) << c.what << ": " << all.substr(0, 300);
        EXPECT_EQ(status_lines(all), 1) << c.what << ": " << all.substr(0, 600);
        EXPECT_EQ(closed, c.closed) << c.what;
        ASSERT_EQ(get(port_, "/status").status, 200) << "after " << c.what;
    }
}

// The data file replaced while 6 clients keep asking: by a truncated copy, a FIFO, a
// directory, a symlink to another file, a rewrite in place, nothing. Every answer comes (no
// request hangs on a FIFO), none is 5xx, and the symlink's target is served in the end.
TEST_F(StatswebHostile, DataFileReplacedByAnythingWhileRequestsRun) {
    start();
    const std::string a = read_file(file_);
    ASSERT_TRUE(statsgen(dir_.file("b.zel"), {"-s", "3", "-e", "1709726400"}));
    const std::string want_b = statsdump({"-i", dir_.file("b.zel"), "-f", "ucpu"}).out;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;
    const char *targets[] = {"/table?f=ucpu", "/chart?f=cpu&x=300&y=120", "/metrics", "/status",
                             "/data?n=1001&m=100"};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; c++) {  // within one address's share of expensive requests
        clients.emplace_back([&, c] {
            std::map<int, int> mine;
            for (int i = c; !stop.load() && i < 100000; i++) {
                mine[get(port_, targets[i % std::size(targets)]).status]++;
            }
            std::lock_guard<std::mutex> g(mu);
            for (auto [k, v] : mine) statuses[k] += v;
        });
    }
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    struct Step {
        const char *what;
        std::function<void()> make;
    };
    const std::string f = file_;
    const std::vector<Step> steps = {
        {"truncated", [&] { replace_file(f, a.substr(0, a.size() / 2)); }},
        {"FIFO", [&] { unlink(f.c_str()), mkfifo(f.c_str(), 0600); }},
        {"directory", [&] { unlink(f.c_str()), mkdir(f.c_str(), 0700); }},
        {"symlink", [&] { rmdir(f.c_str()), symlink(dir_.file("b.zel").c_str(), f.c_str()); }},
        {"rewritten in place", [&] { unlink(f.c_str()), zeltest::write_file(f, a); }},
        {"gone", [&] { unlink(f.c_str()); }},
    };
    for (const Step &s : steps) {
        s.make();
        pause();
        Reply st = get(port_, "/status");
        EXPECT_EQ(st.status, 200) << s.what;
        EXPECT_EQ(json_member(st.body, "loaded"), "true") << s.what;
        if (std::string(s.what) == "FIFO" || std::string(s.what) == "directory") {
            EXPECT_NE(st.body.find("not a regular file"), std::string::npos) << s.what << st.body;
        }
        if (std::string(s.what) == "symlink") {
            EXPECT_TRUE(get(port_, "/table?f=ucpu").body == want_b) << "symlink to b.zel";
        }
    }
    stop = true;
    for (auto &t : clients) t.join();
    std::string shown;
    for (auto [k, v] : statuses) shown += " " + std::to_string(k) + ":" + std::to_string(v);
    for (auto [k, v] : statuses) EXPECT_TRUE(k == 200 || k == 404) << shown;
    EXPECT_TRUE(srv_.alive());
}

// A writer that rewrites the file in place and pauses half way (as a copy over the file can):
// with the settle interval longer than its pause, every table served is one of the two files,
// never a mix, while 4 clients keep asking.
TEST_F(StatswebHostile, InPlaceWriterThatPausesIsNeverServedHalfWay) {
    start({"-S", "1000"});
    const std::string a = read_file(file_);
    ASSERT_TRUE(statsgen(dir_.file("b.zel"), {"-s", "3"}));
    const std::string b = read_file(dir_.file("b.zel"));
    ASSERT_EQ(a.size(), b.size());
    const std::string want_a = statsdump({"-i", file_, "-f", "ucpu,mem"}).out;
    const std::string want_b = statsdump({"-i", dir_.file("b.zel"), "-f", "ucpu,mem"}).out;
    ASSERT_NE(want_a, want_b);
    std::atomic<bool> stop{false};
    std::atomic<int> whole_a{0}, whole_b{0}, mixed{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; c++) {
        clients.emplace_back([&] {
            Conn conn;
            while (!stop.load()) {
                if (!conn.open() && !conn.connect_to(port_)) continue;
                Reply r = conn.request("GET", "/table?f=ucpu,mem");
                if (r.status != 200) {
                    other += r.status != 0;
                    conn.close_fd();
                    continue;
                }
                (r.body == want_a ? whole_a : r.body == want_b ? whole_b : mixed)++;
            }
        });
    }
    for (int round = 0; round < 6; round++) {
        const std::string &next = round % 2 == 0 ? b : a;
        const int fd = open(file_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const size_t half = next.size() / 2;
        ASSERT_EQ(pwrite(fd, next.data(), half, 0), ssize_t(half));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_EQ(pwrite(fd, next.data() + half, next.size() - half, off_t(half)),
                  ssize_t(next.size() - half));
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    stop = true;
    for (auto &t : clients) t.join();
    printf("in-place rewrites: %d answers of a, %d of b, %d mixed\n", whole_a.load(),
           whole_b.load(), mixed.load());
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(whole_b.load(), 0);
    EXPECT_GT(whole_a.load(), 0);
}

// A load is taken only when the file kept its identity while it was read; otherwise /status
// says so and the next request reads it again. In-process, with a file that changes during
// every read of the first refresh.
TEST(StatswebHostileStore, FileChangingWhileReadIsReadAgain) {
    TempDir dir;
    const std::string file = dir.file("s.zel");
    ASSERT_TRUE(statsgen(file, {"-d", "2"}));
    zeltest::ScopedTz tz(kTz);
    statsweb::settings().settle_ms = 0;  // the hook's changes are read again at once
    statsweb::open_store(file);
    ASSERT_TRUE(statsweb::store_snapshot().loaded);
    static std::string path;
    path = file;
    static int touched = 0;
    statsweb::store_set_read_hook([] {
        struct timespec t[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        t[0].tv_sec = t[1].tv_sec = 1000000000 + touched++;
        t[0].tv_nsec = t[1].tv_nsec = 0;
        utimensat(AT_FDCWD, path.c_str(), t, 0);
    });
    utimensat(AT_FDCWD, file.c_str(), nullptr, 0);  // changed: the next refresh reads it
    const statsweb::StoreState torn = statsweb::store_refresh();
    EXPECT_GE(touched, 2) << "read more than once before giving up";
    EXPECT_NE(torn.message.find("changed while it was read"), std::string::npos) << torn.message;
    statsweb::StoreState now;
    EXPECT_FALSE(statsweb::store_current(now)) << "a torn load is never current";
    statsweb::store_set_read_hook(nullptr);
    const statsweb::StoreState whole = statsweb::store_refresh();
    EXPECT_EQ(whole.message, "");
    EXPECT_GT(whole.generation, torn.generation);
    EXPECT_TRUE(statsweb::store_current(now));
}

// Slowloris from three addresses, one header line a second, with a 2 s header deadline: their
// connections are cut within the deadline and a little, and a fresh client is answered within a
// second all along.
TEST_F(StatswebHostile, SlowlorisLeavesFreshClientsServed) {
    if (!loopback_alias_works()) GTEST_SKIP() << "no loopback addresses beyond 127.0.0.1";
    start({"-T", "2", "-C", "128", "-P", "20"});
    std::vector<std::unique_ptr<Conn>> slow;
    for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 20; i++) {
            auto c = std::make_unique<Conn>();
            if (c->connect_to(port_, 0, from)) slow.push_back(std::move(c));
        }
    }
    ASSERT_EQ(slow.size(), 60u);
    for (auto &c : slow) c->send_raw("GET /status HTTP/1.1\r\n");
    const auto t0 = Clock::now();
    int worst_ms = 0, fresh = 0;
    for (int sec = 0; sec < 4; sec++) {
        for (auto &c : slow) c->send_raw("X-Slow: " + std::to_string(sec) + "\r\n");
        for (int k = 0; k < 2; k++) {
            const auto s = Clock::now();
            Reply r = get(port_, "/status");
            worst_ms =
                std::max(worst_ms,
                         int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s)
                                 .count()));
            fresh += r.status == 200;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    EXPECT_EQ(fresh, 8);
    EXPECT_LT(worst_ms, 1000);
    // Every trickling connection has been cut by now (4 s after its start, 2 s past the deadline).
    ASSERT_GE(Clock::now() - t0, std::chrono::seconds(4));
    int cut = 0;
    for (auto &c : slow) {
        char b;
        struct pollfd p = {c->fd(), POLLIN, 0};
        cut += poll(&p, 1, 0) == 1 && recv(c->fd(), &b, 1, MSG_DONTWAIT) <= 0;
    }
    EXPECT_EQ(cut, 60);
}

// 250 clients ask for the 17 MB history of range 0 and never read it: they share one buffer, so
// the server grows by less than 64 MiB (statsweb.1, LIMITS), and answers others meanwhile.
TEST_F(StatswebHostile, NonReadingClientsShareOneAnswer) {
    // A header deadline of 60 s gives a connection silent while answered 61 s: under a
    // sanitizer on a loaded machine, sending the requests alone can take longer than the 10 s
    // it is given otherwise.
    start({"-C", "1000", "-P", "1000", "-T", "60"});
    const Reply first = get(port_, "/openmetrics?r=0");
    ASSERT_EQ(first.status, 200);
    ASSERT_GT(first.body.size(), 4u << 20);
    const long before = rss_kib(srv_.pid());
    std::vector<std::unique_ptr<Conn>> stalled;
    for (int i = 0; i < 250; i++) {
        auto c = std::make_unique<Conn>();
        ASSERT_TRUE(c->connect_to(port_, 4096));
        ASSERT_TRUE(c->send_request("GET", "/openmetrics?r=0"));
        stalled.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long during = rss_kib(srv_.pid());
    EXPECT_EQ(get(port_, "/metrics").status, 200);
    printf("RSS %ld KiB before, %ld KiB with 250 stalled readers\n", before, during);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(during - before, 64 * 1024) << before << " KiB -> " << during << " KiB";
#endif
    // One of them reads after all, and gets the whole answer.
    Reply late = stalled[0]->read_reply("GET");
    EXPECT_EQ(late.status, 200);
    EXPECT_TRUE(late.body == first.body);
    stalled.clear();
    EXPECT_EQ(get(port_, "/status").status, 200);
}

// 256 clients from 8 addresses ask for differing histories of up to 19 MB (range and job vary)
// and never read them: what the server holds stays within its memory budget (-M 128 here; those
// beyond it get 503 with Retry-After), it answers others meanwhile, and /status counts what it
// keeps.
TEST_F(StatswebHostile, NonReadersOfDifferingAnswersStayWithinTheBudget) {
    if (!loopback_alias_works()) GTEST_SKIP() << "no loopback addresses beyond 127.0.0.1";
    start({"-C", "1000", "-P", "1000", "-M", "128", "-T", "60"});  // -T 60: as above
    ASSERT_EQ(get(port_, "/openmetrics?r=0").status, 200);
    const long before = rss_kib(srv_.pid());
    std::vector<std::unique_ptr<Conn>> stalled;
    for (int i = 0; i < 256; i++) {
        auto c = std::make_unique<Conn>();
        const std::string from = "127.0.0." + std::to_string(20 + i % 8);
        ASSERT_TRUE(c->connect_to(port_, 4096, from.c_str()));
        ASSERT_TRUE(c->send_request(
            "GET", "/openmetrics?r=" + std::to_string(i % 2) + "&job=j" + std::to_string(i)));
        stalled.push_back(std::move(c));
    }
    long peak = before;
    for (int i = 0; i < 24; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        peak = std::max(peak, rss_kib(srv_.pid()));
    }
    EXPECT_EQ(get(port_, "/metrics").status, 200);
    Reply st = get(port_, "/status");
    printf("RSS %ld KiB before, peak %ld KiB with 256 differing non-readers; kept %s bytes\n",
           before, peak, json_member(st.body, "answer_bytes_kept").c_str());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory
    // The budget, and one answer in making with its gzip form.
    EXPECT_LT(peak - before, (128 + 32) * 1024) << before << " KiB -> " << peak << " KiB";
#endif
    EXPECT_LE(std::stoull(json_member(st.body, "answer_bytes_kept")), 64ull << 20);
    // All read at once now (one after another, the last would wait past the time a silent
    // connection is given).
    std::atomic<int> ok{0}, busy{0};
    std::vector<std::thread> readers;
    for (auto &c : stalled) {
        readers.emplace_back([&, conn = c.get()] {
            Reply r = conn->read_reply("GET");
            ok += r.status == 200;
            busy += r.status == 503 && r.header("Retry-After") == "1";
        });
    }
    for (auto &t : readers) t.join();
    EXPECT_EQ(ok.load() + busy.load(), 256);
    EXPECT_GT(ok.load(), 0);
}

// Right after the data file changes, 64 identical requests at once from one address wait for
// one reload and one making of their answer: all 64 are answered 200 (for /metrics and a chart),
// none refused as beyond the address's share.
TEST_F(StatswebHostile, BurstAfterAChangeWaitsForOneMaking) {
    start({"-C", "300", "-P", "300"});
    ASSERT_TRUE(statsgen(dir_.file("b.zel"), {"-s", "3"}));
    const std::string files[2] = {read_file(dir_.file("b.zel")), read_file(file_)};
    for (const char *target : {"/metrics", "/chart?f=cpu&x=1200&y=300", "/status"}) {
        for (int round = 0; round < 2; round++) {
            replace_file(file_, files[round]);
            std::vector<std::unique_ptr<Conn>> burst;
            for (int i = 0; i < 64; i++) {
                auto c = std::make_unique<Conn>();
                ASSERT_TRUE(c->connect_to(port_));
                burst.push_back(std::move(c));
            }
            for (auto &c : burst) ASSERT_TRUE(c->send_request("GET", target));
            int ok = 0;
            for (auto &c : burst) ok += c->read_reply("GET").status == 200;
            EXPECT_EQ(ok, 64) << target << " round " << round;
        }
    }
}

// The first gzip requests of 16 large kept answers (histories of each range for 4 jobs, up to
// 19 MB each) from 16 connections of 4 other hosts are compressed off the polling threads, once,
// while a monitoring client asks /metrics and /status (kept, as a regular scrape keeps them): its
// 99th percentile stays low (the bench measures the real figure; the bound here is wide).
TEST_F(StatswebHostile, GzipFloodLeavesMonitoringQuick) {
    if (!loopback_alias_works()) GTEST_SKIP() << "no loopback addresses beyond 127.0.0.1";
    start();
    auto history = [](int k) {
        return "/openmetrics?r=" + std::to_string(k % 4) + "&job=h" + std::to_string(k / 4);
    };
    for (int k = 0; k < 16; k++) ASSERT_EQ(get(port_, history(k)).status, 200);
    ASSERT_EQ(get(port_, "/metrics", {"Accept-Encoding: gzip"}).status, 200);
    std::atomic<bool> stop{false};
    std::atomic<int> compressed{0}, failed{0}, other_status{-1};
    std::vector<std::thread> flood;
    for (int c = 0; c < 16; c++) {
        flood.emplace_back([&, c] {
            const std::string from = "127.0.0." + std::to_string(30 + c % 4);
            Conn conn;  // keep-alive: each connection stays with one polling thread
            for (int i = 0; !stop.load() && i < 1000; i++) {
                if (!conn.open() && !conn.connect_to(port_, 0, from.c_str())) continue;
                Reply r = conn.request("GET", history((c * 5 + i) % 16), {"Accept-Encoding: gzip"});
                if (r.status == 0) conn.close_fd();
                if (r.status == 200 && r.header("Content-Encoding") == "gzip") {
                    compressed++;
                } else if (r.status != 503) {
                    failed++;
                    other_status = r.status;
                }
            }
        });
    }
    std::vector<double> ms;
    Conn mon;
    // Six seconds of monitoring, and on a loaded machine until the flood has had a compressed
    // answer (the histories are compressed off the polling threads, 16 at once), within a minute.
    const auto end = Clock::now() + std::chrono::seconds(6);
    const auto last = Clock::now() + std::chrono::seconds(60);
    for (int i = 0; (Clock::now() < end || compressed.load() == 0) && Clock::now() < last; i++) {
        if (!mon.open() && !mon.connect_to(port_)) {
            ADD_FAILURE() << "monitoring client cannot connect";
            break;
        }
        const auto s = Clock::now();
        Reply r = mon.request("GET", i % 2 ? "/metrics" : "/status", {"Accept-Encoding: gzip"});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        EXPECT_EQ(r.status, 200) << i << ": " << r.body.substr(0, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto &t : flood) t.join();
    std::sort(ms.begin(), ms.end());
    const double p99 = ms[ms.size() * 99 / 100];
    printf("gzip flood: %zu monitoring requests, p99 %.1f ms, max %.1f ms; %d compressed\n",
           ms.size(), p99, ms.back(), compressed.load());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(p99, 500.0);
#endif
    EXPECT_GT(compressed.load(), 0);
    EXPECT_EQ(failed.load(), 0) << "answered " << other_status.load() << " (0: no answer)";
}

// Behind a trusted proxy (-F) each client named by the last hop of X-Forwarded-For has its own
// share of expensive work and is named in the log; the same header from another peer is
// ignored, so forging it gains nothing.
TEST_F(StatswebHostile, TrustedProxyNamesClientsAndForgedHeadersCountForNothing) {
    if (!loopback_alias_works()) GTEST_SKIP() << "no loopback addresses beyond 127.0.0.1";
    start({"-F", "127.0.0.2", "-v"});
    // 12 charts at once that take a while each to draw: 8 fit in one address's share.
    auto burst = [&](const char *from, bool vary_client, int &ok, int &refused) {
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = 0; i < 12; i++) {
            auto c = std::make_unique<Conn>();
            EXPECT_TRUE(c->connect_to(port_, 0, from));
            conns.push_back(std::move(c));
        }
        static int size = 3000;
        for (int i = 0; i < 12; i++) {
            const std::string xff =
                "X-Forwarded-For: 192.0.2.7, 10.1.0." + std::to_string(vary_client ? i % 2 : i);
            conns[i]->send_raw("GET /chart?f=cpu&x=" + std::to_string(size++) +
                               "&y=1000 HTTP/1.1\r\nHost: x\r\n" + xff + "\r\n\r\n");
        }
        ok = refused = 0;
        for (auto &c : conns) {
            const int st = c->read_reply("GET").status;
            ok += st == 200;
            refused += st == 503;
        }
    };
    int ok, refused;
    burst("127.0.0.3", false, ok, refused);  // forged: 12 clients named, one real address
    EXPECT_GT(refused, 0) << "a forged header from an untrusted peer is ignored";
    EXPECT_EQ(ok + refused, 12);
    burst("127.0.0.2", true, ok, refused);  // the proxy: two clients of 6 requests each
    EXPECT_EQ(ok, 12);
    // A header that does not end with an address, from the proxy: refused.
    Conn bad;
    ASSERT_TRUE(bad.connect_to(port_, 0, "127.0.0.2"));
    EXPECT_EQ(bad.request("GET", "/status", {"X-Forwarded-For: 10.1.0.1, junk"}).status, 400);
    EXPECT_EQ(srv_.stop(), 0);
    const std::string log = srv_.log();
    EXPECT_NE(log.find("10.1.0.1 \"GET /chart"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("127.0.0.3 \"GET /chart"), std::string::npos);
    EXPECT_EQ(log.find("10.1.0.5 "), std::string::npos) << "forged addresses are not logged";
}

// The answer cache stays within its bounds whatever clients ask for: after 200 differing
// charts and tables it keeps at most 128 answers and at most half the memory budget; an
// answer larger than the budget is still made.
TEST_F(StatswebHostile, AnswerCacheStaysWithinItsBounds) {
    start({"-M", "16"});
    for (int i = 0; i < 200; i++) {
        const std::string target = i % 2 ? "/chart?f=cpu&x=" + std::to_string(300 + i) + "&y=100"
                                         : "/table?f=ucpu&r=" + std::to_string(i % 4) +
                                               "&s=" + std::string(1, char('a' + i % 26)) +
                                               "&d=" + std::to_string(i / 26 % 2);
        ASSERT_EQ(get(port_, target).status, 200) << target;
    }
    const Reply st = get(port_, "/status");
    const auto kept = std::stoull(json_member(st.body, "answers_kept"));
    const auto bytes = std::stoull(json_member(st.body, "answer_bytes_kept"));
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 128u);
    EXPECT_LE(bytes, 8ull << 20);
    // The history of range 0 (17 MB) is larger than this budget: it is not kept, and made again
    // for each request rather than refused once it has been made.
    for (int i = 0; i < 3; i++) EXPECT_EQ(get(port_, "/openmetrics?r=0").status, 200) << i;
}

// 50 connections from 5 addresses draw charts that are never kept, for 5 s; /metrics and
// /status from another client stay quick (the bench measures the real figure; the bound here
// is wide) and the flood gets 503 with Retry-After beyond its share, never another 5xx.
TEST_F(StatswebHostile, CheapAnswersDoNotWaitForCharts) {
    if (!loopback_alias_works()) GTEST_SKIP() << "no loopback addresses beyond 127.0.0.1";
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0}, refused{0}, other{0}, retry_after{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < 50; c++) {
        flood.emplace_back([&, c] {
            const std::string from = "127.0.0." + std::to_string(10 + c % 5);
            Conn conn;
            for (int i = 0; !stop.load() && i < 100000; i++) {
                if (!conn.open() && !conn.connect_to(port_, 0, from.c_str())) continue;
                Reply r =
                    conn.request("GET", "/chart?f=cpu&x=" + std::to_string(400 + c * 1000 + i));
                if (r.status == 200) {
                    drawn++;
                } else if (r.status == 503) {
                    refused++;
                    retry_after += r.header("Retry-After") == "1";
                    // Soon again, not at once: 50 threads of this process retrying in a tight
                    // loop would take the machine's cores from the server, not its queue.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } else if (r.status != 0) {
                    other++;
                }
                if (r.status == 0) conn.close_fd();
            }
        });
    }
    std::vector<double> ms;
    Conn mon;
    const auto end = Clock::now() + std::chrono::seconds(5);
    for (int i = 0; Clock::now() < end && i < 2000; i++) {
        if (!mon.open() && !mon.connect_to(port_)) {
            ADD_FAILURE() << "monitoring client cannot connect";
            break;
        }
        const auto s = Clock::now();
        Reply r = mon.request("GET", i % 2 ? "/metrics" : "/status");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        EXPECT_EQ(r.status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto &t : flood) t.join();
    std::sort(ms.begin(), ms.end());
    const double p99 = ms[ms.size() * 99 / 100];
    printf("%zu monitoring requests: p99 %.1f ms; charts drawn %d, 503 %d\n", ms.size(), p99,
           drawn.load(), refused.load());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(p99, 1000.0);  // sanitizers slow every thread down many times: no bound there
#endif
    EXPECT_GT(drawn.load(), 20);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(refused.load(), 0) << "10 connections from one address exceed its share of 8";
    EXPECT_EQ(retry_after.load(), refused.load());
}

// Only TLS 1.2 and 1.3 are spoken.
TEST_F(StatswebHostile, TlsOnlyTwelveAndThirteen) {
    if (access("/usr/bin/gnutls-cli", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0) {
        GTEST_SKIP() << "gnutls-cli (gnutls-bin) and openssl are needed";
    }
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    auto gen = zeltest::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                     "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                                     "/CN=localhost"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    start({"-c", cert, "-k", key});
    for (const auto &[version, ok] : std::vector<std::pair<std::string, bool>>{
             {"TLS1.0", false}, {"TLS1.1", false}, {"TLS1.2", true}, {"TLS1.3", true}}) {
        auto r =
            zeltest::run_program({"/usr/bin/timeout", "10", "/usr/bin/gnutls-cli", "--insecure",
                                  "--priority", "NORMAL:-VERS-ALL:+VERS-" + version + ":%COMPAT",
                                  "-p", std::to_string(port_), "127.0.0.1"});
        const std::string out = r.out + r.err;
        EXPECT_EQ(out.find("Handshake was completed") != std::string::npos, ok)
            << version << ": " << out;
    }
}

// Signals: SIGHUP reads the file again (a new generation) and the server answers on; the
// signals that would end it at once are ignored; SIGQUIT stops it like SIGTERM.
TEST_F(StatswebHostile, Signals) {
    start();
    auto generation = [&] { return json_member(get(port_, "/status").body, "generation"); };
    const std::string g0 = generation();
    kill(srv_.pid(), SIGHUP);
    std::string g1;
    for (int i = 0; i < 100 && (g1 = generation()) == g0; i++) usleep(20000);
    EXPECT_EQ(std::stoi(g1), std::stoi(g0) + 1);
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ, SIGTRAP, SIGSYS}) {
        kill(srv_.pid(), sig);
        usleep(50000);
        ASSERT_TRUE(srv_.alive()) << "signal " << sig;
        EXPECT_EQ(get(port_, "/status").status, 200) << "signal " << sig;
    }
    if (HasFailure()) return;
    // SIGHUP 20 times a second for 2 s under 4 clients: every answer whole (200), and the reloads
    // counted.
    std::atomic<bool> stop{false};
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    const std::string want = get(port_, "/table?f=ucpu").body;
    for (int c = 0; c < 4; c++) {
        clients.emplace_back([&, c] {
            for (int i = c; !stop.load(); i++) {
                Reply r = get(port_, i % 2 ? "/table?f=ucpu" : "/metrics");
                (r.status == 200 && (i % 2 == 0 || r.body == want) ? good : bad)++;
            }
        });
    }
    const int g_before = std::stoi(generation());
    for (int i = 0; i < 40; i++) {
        kill(srv_.pid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto &t : clients) t.join();
    std::string g2 = generation();
    for (int i = 0; i < 20; i++, g2 = generation()) usleep(20000);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(good.load(), 0);
    // Signals sent while one is pending merge into it: at least one read per two sent.
    EXPECT_GE(std::stoi(g2), g_before + 20);
    EXPECT_LE(std::stoi(g2), g_before + 40);
    EXPECT_EQ(srv_.stop(SIGQUIT), 0);
}

// -T is also the idle time of a keep-alive connection: with -T 12 one idle for 11 s still
// takes its next request.
TEST_F(StatswebHostile, IdleKeepAliveLastsTheHeaderDeadline) {
    start({"-T", "12"});
    Conn c;
    ASSERT_TRUE(c.connect_to(port_));
    EXPECT_EQ(c.request("GET", "/status").status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_EQ(c.request("GET", "/status").status, 200);
}

// Once stopping, the server stops listening at once: a new connection during the grace period
// (kept going by a client that does not read its answer) is refused, not taken and reset.
TEST_F(StatswebHostile, StopListeningWhenTheGraceStarts) {
    start();
    Conn slow;
    ASSERT_TRUE(slow.connect_to(port_, 4096));
    ASSERT_TRUE(slow.send_request("GET", "/openmetrics?r=0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(srv_.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(srv_.alive()) << "still in its grace period";
    Conn late;
    EXPECT_FALSE(late.connect_to(port_)) << "connected during the grace period";
    EXPECT_EQ(srv_.wait_exit(20), 0);
}

// Bad auth files are refused at start, naming the line; a NUL in the credentials sent is
// refused; bad limit options are usage errors.
TEST(StatswebHostileStart, CredentialsAndOptions) {
    TempDir dir;
    const std::string file = dir.file("d.zel");
    ASSERT_TRUE(statsgen(file, {"-d", "2"}));
    struct Auth {
        std::string text;
        const char *line;
    };
    const Auth bad[] = {{"alice:\n", "line 1"},
                        {":pw\n", "line 1"},
                        {"alice:pw\nbob:pw\n", "line 2"},
                        {std::string("alice:pw\0x\n", 11), "line 1"},
                        {"alice\n", "line 1"},
                        {"", "line 1"}};
    for (const Auth &a : bad) {
        zeltest::write_file(dir.file("auth"), a.text);
        auto [status, err] =
            run_statsweb({"-i", file, "-l", "127.0.0.1:0", "-a", dir.file("auth")}, dir.file("e"));
        EXPECT_EQ(status, 1) << a.text;
        EXPECT_NE(err.find(a.line), std::string::npos) << a.text << ": " << err;
    }
    for (const auto &opt : std::vector<std::vector<std::string>>{
             {"-C", "0"}, {"-P", "x"}, {"-T", "0"}, {"-T", "99999"}, {"-C", "-3"}}) {
        std::vector<std::string> args = {"-i", file, "-l", "127.0.0.1:0"};
        args.insert(args.end(), opt.begin(), opt.end());
        EXPECT_EQ(run_statsweb(args, dir.file("e")).first, 2) << opt[0] << " " << opt[1];
    }

    zeltest::write_file(dir.file("auth"), "alice:s3cr3t\n");
    Server srv;
    ASSERT_TRUE(srv.start({"-i", file, "-l", "127.0.0.1:0", "-a", dir.file("auth")}, dir.file("e")))
        << srv.log();
    // alice:s3cr3t, alice:s3cr3t\0garbage, alice\0:s3cr3t
    EXPECT_EQ(get(srv.port(), "/status", {"Authorization: Basic YWxpY2U6czNjcjN0"}).status, 200);
    EXPECT_EQ(
        get(srv.port(), "/status", {"Authorization: Basic YWxpY2U6czNjcjN0AGdhcmJhZ2U="}).status,
        401);
    EXPECT_EQ(get(srv.port(), "/status", {"Authorization: Basic YWxpY2UAOnMzY3IzdA=="}).status,
              401);
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
