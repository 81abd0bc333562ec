// qorauditctl query: sends one query request to the daemon and prints the page it answers,
// as an aligned table (local times, display names) or as the raw JSON reply.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "model/json.hpp"
#include "model/names.hpp"
#include "model/records.hpp"
#include "stor/query/query.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace qorauditctl {
namespace {

constexpr const char* kDefaultSocket = "/tmp/qoraudit.sock";
// Leading byte of every request frame: this byte, then the JSON length as 4 big-endian bytes, then
// the JSON.
constexpr uint8_t kQueryType = 2;
constexpr size_t kMaxRequest = 16384;      // the daemon drops longer datagrams
// Size of the buffer for each recv; a reply may span several datagrams.
constexpr size_t kMaxReplyDatagram = 65536;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qorauditctl query [OPTIONS]\n"
               "\n"
               "filters (all apply together):\n"
               "  --subject NAME         subject equals NAME\n"
               "  --object NAME          object equals NAME\n"
               "  --level NAME           emergency, alert, critical, error, warning, notice,\n"
               "                         informational or debug\n"
               "  --type NAME            admlog, userlog or syslog\n"
               "  --result NAME          success or failed\n"
               "  --since TIME           at or after local TIME, \"YYYY-MM-DD HH:MM:SS\"\n"
               "  --until TIME           at or before local TIME\n"
               "  --search TEXT          TEXT occurs in subject, object or detail\n"
               "  --where COLUMN OP VALUE  any column with = != <> < <= > >= or like\n"
               "                         (repeatable)\n"
               "paging and output:\n"
               "  --page N               page number, from 1 (default 1)\n"
               "  --limit N              entries per page (default 20)\n"
               "  --json                 print the daemon's reply as it came\n"
               "  --socket PATH          daemon socket (default %s)\n"
               "  --timeout SECONDS      how long to wait for the reply (default 5)\n",
               kDefaultSocket);
}

// Everything parse collects: the request for the daemon, and how to wait for and show its reply;
// timeout is in seconds.
struct Options {
  model::QueryRequest req;
  bool json = false;
  std::string socket = kDefaultSocket;
  int64_t timeout = 5;
};

// Accepts only a complete decimal string within long long range and at least 1: "5" gives 5, while
// "", "5x", "0" and "-3" give nothing.
std::optional<int64_t> positive(const char* text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (!*text || *end || errno || v < 1) return std::nullopt;
  return v;
}

// Names the daemon would silently ignore are refused here, so that a typo never widens the
// query to every entry.
bool knownName(std::string_view option, std::string_view name) {
  if (option == "--level") return model::LevelByName(name).has_value();
  if (option == "--type") return model::TypeByKeyword(name).has_value();
  if (option == "--result") return model::ResultByName(name).has_value();
  // The other options take free text, so any value passes.
  return true;
}

// Returns the exit status for a usage error, or nullopt when the options are good.
std::optional<int> parse(int argc, char** argv, Options& o) {
  // A page size of 20 and page 1, the defaults usage prints.
  o.req.LimitInfo = {20, 1};
  for (int i = 0; i < argc; ++i) {
    const std::string_view opt = argv[i];
    // need(n) checks that n more arguments follow the option at i; --where, for example, needs i +
    // 3 < argc.
    auto need = [&](int n) {
      if (i + n >= argc) {
        std::fprintf(stderr, "qorauditctl query: %s needs %d argument%s\n", argv[i], n,
                     n > 1 ? "s" : "");
        return false;
      }
      return true;
    };
    if (opt == "--help" || opt == "-h") {
      usage(stdout);
      // Help ends parsing with status 0, and RunQuery returns it without contacting the daemon.
      return 0;
    } else if (opt == "--json") {
      o.json = true;
    } else if (opt == "--subject" || opt == "--object" || opt == "--level" || opt == "--type" ||
               opt == "--result") {
      if (!need(1)) return 2;
      const char* value = argv[++i];
      if (!knownName(opt, value)) {
        std::fprintf(stderr, "qorauditctl query: unknown %s name \"%s\"\n", argv[i - 1] + 2,
                     value);
        return 2;
      }
      // The column is the option name without its dashes, so --level informational becomes the
      // filter {level, =, informational}.
      o.req.Filters.push_back({std::string(opt.substr(2)), "=", value});
    } else if (opt == "--since" || opt == "--until") {
      if (!need(1)) return 2;
      const char* value = argv[++i];
      if (!query::ParseLocalTime(value)) {
        std::fprintf(stderr, "qorauditctl query: %s wants a local time \"YYYY-MM-DD HH:MM:SS\", got \"%s\"\n",
                     argv[i - 1], value);
        return 2;
      }
      // Both bounds are inclusive; the text goes out as typed, ParseLocalTime only checks its form
      // here.
      o.req.Filters.push_back({"time", opt == "--since" ? ">=" : "<=", value});
    } else if (opt == "--search") {
      if (!need(1)) return 2;
      // Sent as the "complex" operator on subject; usage describes it as matching subject, object
      // or detail.
      o.req.Filters.push_back({"subject", "complex", argv[++i]});
    } else if (opt == "--where") {
      if (!need(3)) return 2;
      // The three --where values go into the filter unchecked, and i then skips all three.
      o.req.Filters.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (opt == "--page" || opt == "--limit" || opt == "--timeout") {
      if (!need(1)) return 2;
      // A conditional lvalue picks the field that gets the number: --page sets LimitInfo.Offset,
      // so Offset carries a page number, not a row count.
      auto v = positive(argv[++i]);
      if (!v) {
        std::fprintf(stderr, "qorauditctl query: %s wants a whole number of at least 1\n",
                     argv[i - 1]);
        return 2;
      }
      (opt == "--page" ? o.req.LimitInfo.Offset : opt == "--limit" ? o.req.LimitInfo.Limit
                                                                  : o.timeout) = *v;
    } else if (opt == "--socket") {
      if (!need(1)) return 2;
      o.socket = argv[++i];
    } else {
      std::fprintf(stderr, "qorauditctl query: unknown option '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  return std::nullopt;
}

// Refuses a path that would not fit with its terminator; with sun_path zeroed, the copy always
// leaves at least one zero byte at the end.
util::Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path)
    return util::Error("socket path is empty or too long: " + path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// The private socket and directory of this run, for removal when a signal ends the wait.
char gSocketPath[sizeof(sockaddr_un::sun_path)];
char gDirPath[sizeof(sockaddr_un::sun_path)];

// Touches only the two fixed char arrays, and calls only unlink, rmdir, signal and raise, so
// nothing is allocated in the handler. It unlinks the socket before removing the directory, which
// must be empty, then restores the default action and re-raises so that the process still ends by
// the same signal.
void removeOnSignal(int sig) {
  if (gSocketPath[0]) ::unlink(gSocketPath);
  if (gDirPath[0]) ::rmdir(gDirPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A client socket bound in a private directory (mode 0700), so that only the daemon it is
// connected to can send to it; the socket file and the directory go away with it, also when
// SIGINT, SIGTERM or SIGHUP ends the wait.
class ClientSocket {
 public:
  // The globals are filled and the handlers installed right after mkdtemp, before the socket
  // exists, so an interrupt at any later step still removes the directory. On an error return the
  // local c is destroyed, which closes the socket and removes the path and directory it has
  // recorded.
  static util::Result<ClientSocket> Open(const std::string& daemonPath) {
    ClientSocket c;
    char tmpl[] = "/tmp/qorauditctl.XXXXXX";
    if (!::mkdtemp(tmpl)) return util::ErrnoError("create private directory", errno);
    c.dir = tmpl;
    // The socket name is fixed inside the fresh directory, whose 0700 mode from mkdtemp limits who
    // can reach it.
    c.path = c.dir + "/sock";
    std::snprintf(gDirPath, sizeof gDirPath, "%s", c.dir.c_str());
    std::snprintf(gSocketPath, sizeof gSocketPath, "%s", c.path.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, removeOnSignal);
    c.fd = util::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!c.fd.valid()) return util::ErrnoError("create socket", errno);
    auto self = unixAddr(c.path);
    if (!self) return self.error();
    if (::bind(c.fd.get(), reinterpret_cast<const sockaddr*>(&*self), sizeof *self) != 0)
      return util::ErrnoError("bind " + c.path, errno);
    auto peer = unixAddr(daemonPath);
    if (!peer) return peer.error();
    // Connected: the kernel delivers only the daemon's datagrams to us.
    if (::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&*peer), sizeof *peer) != 0)
      return util::ErrnoError("connect to " + daemonPath, errno);
    return c;
  }

  ClientSocket() = default;
  // The move empties the source's dir and path, so only one object ever removes the files.
  ClientSocket(ClientSocket&& o) noexcept
      : fd(std::move(o.fd)), dir(std::exchange(o.dir, {})), path(std::exchange(o.path, {})) {}
  ClientSocket& operator=(ClientSocket&&) = delete;
  ~ClientSocket() {
    // Closes the socket first, then unlinks its file before rmdir, which needs an empty directory.
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }

  int get() const { return fd.get(); }

 private:
  util::Fd fd;
  std::string dir, path;
};

// Reads datagrams until the 4-byte length and that many JSON bytes have arrived; returns the
// JSON. Gives up when the whole reply has not come within `timeout`.
util::Result<std::string> readReply(int fd, std::chrono::seconds timeout,
                                    const std::string& daemonPath) {
  // One deadline for the whole reply: each poll gets only the time still left, so a slow stream of
  // datagrams cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  std::vector<char> buf(kMaxReplyDatagram);
  // Full frame size, header included, known once the first four bytes have arrived.
  std::optional<uint64_t> want;
  while (!want || got.size() < *want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // With no time left poll is skipped and n stays 0, which reports the timeout.
    int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    // EINTR restarts the loop, which recomputes the time left from the same deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::ErrnoError("wait for reply", errno);
    if (n == 0)
      return util::Error("no reply from the daemon at " + daemonPath + " within " +
                         std::to_string(timeout.count()) + " s");
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return util::ErrnoError("read reply from " + daemonPath, errno);
    got.append(buf.data(), static_cast<size_t>(r));
    if (!want && got.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(got.data());
      // Example: the header 00 00 01 00 gives want = 4 + 256 = 260 bytes in total.
      want = 4 + (uint64_t{b[0]} << 24 | uint64_t{b[1]} << 16 | uint64_t{b[2]} << 8 | b[3]);
    }
    // Bytes beyond the announced length make the whole reply an error instead of being cut off.
    if (want && got.size() > *want) return util::Error("reply is longer than its length field");
  }
  // Unlike the request frame, the reply has no type byte, only the 4-byte length to drop.
  return got.substr(4);
}

util::Result<std::string> exchange(const Options& o) {
  auto json = model::Encode(o.req);
  if (!json) return util::Wrap("encode request err: ", json.error());
  // Example: a 300-byte JSON gives the header 02 00 00 01 2c, the type byte and then 300 in
  // big-endian order.
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(kQueryType);
  const uint32_t n = static_cast<uint32_t>(json->size());
  frame[1] = static_cast<char>(n >> 24);
  frame[2] = static_cast<char>(n >> 16);
  frame[3] = static_cast<char>(n >> 8);
  frame[4] = static_cast<char>(n);
  frame += *json;
  // Checked before any socket is opened, so an oversized request leaves no files behind.
  if (frame.size() > kMaxRequest)
    return util::Error("request is " + std::to_string(frame.size()) +
                       " bytes, the daemon takes at most " + std::to_string(kMaxRequest));

  // sock lives until readReply returns, so its file and directory exist for the whole exchange.
  auto sock = ClientSocket::Open(o.socket);
  if (!sock) return sock.error();
  if (::send(sock->get(), frame.data(), frame.size(), 0) < 0)
    return util::ErrnoError("send to " + o.socket, errno);
  return readReply(sock->get(), std::chrono::seconds(o.timeout), o.socket);
}

// Text as it may be shown on a terminal: control characters (escape sequences included) are
// written as \n, \t or \xHH, so that stored text cannot drive the terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      char hex[8];  // C1 controls, U+0080..U+009F
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(s[++i]));
      out += hex;
    } else {
      // All other bytes, including the rest of multi-byte UTF-8, pass unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Terminal columns of UTF-8 text: East Asian wide characters take two.
size_t displayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    // Sequence length from the lead byte: 110xxxxx is two bytes, 1110xxxx three, 11110xxx four; a
    // continuation or invalid byte counts alone.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off by the end of the string is counted one byte, one column, at a time.
    if (len > 1 && i + len <= s.size()) {
      // 0x7f >> len keeps the lead byte's payload bits. Example: E4 B8 AD gives 0x4 << 12 | 0x38
      // << 6 | 0x2d = 0x4e2d, inside 0x2e80..0xa4cf, so two columns.
      cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    } else {
      len = 1;
    }
    i += len;
    const bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
                      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
                      (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
                      (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x20000 && cp <= 0x3fffd);
    w += wide ? 2 : 1;
  }
  return w;
}

std::string localTime(const model::Time& t) {
  // A zero time prints as "-"; any other is converted to the local zone and formatted as
  // YYYY-MM-DD HH:MM:SS.
  if (t.IsZero()) return "-";
  const auto c = model::Time::Local(t.sec, t.nsec).Civil();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

// Uses the lookup's name when it has one, otherwise the bare number, so an unknown code 42 prints
// as "42".
template <class Lookup>
std::string named(int64_t code, Lookup lookup) {
  if (auto n = lookup(code)) return std::string(*n);
  return std::to_string(code);
}

void printTable(const model::QueryResponse& resp, const model::Limitoffset& page) {
  std::vector<std::vector<std::string>> rows = {
      {"ID", "TIME", "TYPE", "LEVEL", "RESULT", "SUBJECT", "OBJECT", "DETAIL"}};
  for (const auto& e : resp.Data)
    rows.push_back({std::to_string(e.Id), localTime(e.Time), named(e.Type, model::TypeDisplayName),
                    named(e.Level, model::LevelName), named(e.Result, model::ResultDisplayName),
                    printable(e.Subject), printable(e.Object), printable(e.Detail)});
  // Widths cover the header row too and count display columns, not bytes, so wide characters keep
  // the columns aligned.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], displayWidth(r[i]));
  // With no entries only "no entries" and the page line are printed, without the header.
  if (resp.Data.empty()) {
    std::printf("no entries\n");
  } else {
    for (const auto& r : rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) {
        line += r[i];
        // Every column but the last is padded to its width plus two spaces; the last is left as
        // is.
        if (i + 1 < r.size()) line.append(widths[i] - displayWidth(r[i]) + 2, ' ');
      }
      std::printf("%s\n", line.c_str());
    }
  }
  // Ceiling division with a floor of 1: Total 45 with Limit 20 gives 2 + 1 = 3 pages, and Total 0
  // gives 1.
  const int64_t pages =
      std::max<int64_t>(1, resp.Total / page.Limit + (resp.Total % page.Limit != 0));
  // page.Offset is the page number that was requested.
  std::printf("page %" PRId64 " of %" PRId64 ", %" PRId64 " entries\n", page.Offset, pages,
              resp.Total);
}

}  // namespace

int RunQuery(int argc, char** argv) {
  // Read the options; a usage error never reaches the daemon.
  Options o;
  // parse returns a status only for --help (0) or a usage error (2).
  if (auto rc = parse(argc, argv, o)) return *rc;

  // One request, one (possibly split) reply.
  auto json = exchange(o);
  if (!json) {
    std::fprintf(stderr, "qorauditctl query: %s\n", json.error().msg.c_str());
    return 1;
  }
  model::QueryResponse resp;  // a status-2 reply decodes too: it only lacks data and total
  if (auto st = model::Decode(*json, resp); !st) {
    std::fprintf(stderr, "qorauditctl query: unreadable reply: %s\n", st.error().msg.c_str());
    return 1;
  }

  // Show it: the raw reply, or a table of the page.
  if (o.json)
    std::printf("%s\n", json->c_str());
  else if (resp.Status == model::kStatusOK)
    printTable(resp, o.req.LimitInfo);
  // With --json the reply is printed even when its status is not OK, and the exit status still
  // becomes 1.
  if (resp.Status != model::kStatusOK) {
    std::fprintf(stderr, "qorauditctl query: %s\n", resp.Msg.c_str());
    return 1;
  }
  return 0;
}

}  // namespace qorauditctl
