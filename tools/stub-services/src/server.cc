// The HTTP server: routes, faults, counters and the control routes.
#include <dirent.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "connection.h"
#include "internal.h"

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is compiled without ThreadSanitizer, so the
// synchronisation inside it is invisible and its copies between worker
// threads look like races. Every program that links the stub gets this.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
  // called_from_lib makes ThreadSanitizer ignore the intercepted calls, such as memcpy, that come
  // from the named library. Calls made from other code are still checked.
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace tarvex::stub {

using nlohmann::ordered_json;
using namespace detail;

namespace {

// The names must follow the order of the Route enum, since route_name indexes this table with the
// enum's value. They are the names used in the paths of the fault routes and as the keys of the
// stats.
constexpr std::array<std::string_view, route_count> route_names = {
    "trust-publickeys", "trust-capabilities",      "trust-blacklist",
    "customers",        "delegatedadministration", "policysets"};

size_t index_of(Route route) { return static_cast<size_t>(route); }

// The inodes of the connected TCP sockets (of any process) whose local port
// is `local_port` and, unless it is -1, whose peer port is `remote_port`.
std::set<unsigned long> connection_inodes(int local_port, int remote_port) {
  std::set<unsigned long> inodes;
  // IPv6 sockets stand in the second table only. A table that cannot be opened yields no lines and
  // is passed over.
  for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      // Addresses stand as hexadecimal address:port, so "0100007F:1F90" gives 1F90 in base 16,
      // which is 8080. A text without a colon gives -1, which is no real port.
      auto port = [](const std::string &address) {
        size_t colon = address.rfind(':');
        return colon == std::string::npos
                   ? -1
                   : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
      };
      // Testing the local port keeps out the client's end of the same connection, which the table
      // lists with the two ports swapped when the client runs on this machine.
      if (state == "0A" || port(local) != local_port) continue;  // 0A: listening
      if (remote_port != -1 && port(remote) != remote_port) continue;
      // Sockets that no descriptor refers to any more show inode 0. Leaving them out matters
      // because socket_inode returns 0 for descriptors that are not sockets, and those would
      // otherwise match.
      if (inode != 0) inodes.insert(inode);
    }
  }
  return inodes;
}

// The socket inode a descriptor of this process refers to, or 0. Reads the
// descriptor's link, so it never touches a descriptor that another thread
// may be closing.
unsigned long socket_inode(const std::string &fd) {
  // The link of a socket reads "socket:[12345]" and gives 12345. A file, a pipe or a descriptor
  // closed in the meantime gives 0.
  char link[64];
  ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  unsigned long inode = 0;
  return std::sscanf(link, "socket:[%lu]", &inode) == 1 ? inode : 0;
}

// Shuts down this process's connected sockets whose local port is
// `local_port` and, unless it is -1, whose peer port is `remote_port`. The
// HTTP library owns the descriptors and closes them when its read or write
// fails, so nothing here closes one.
void shutdown_connections(int local_port, int remote_port) {
  static std::mutex scan_mutex;  // one scan at a time
  std::lock_guard<std::mutex> lock(scan_mutex);
  std::set<unsigned long> inodes = connection_inodes(local_port, remote_port);
  if (inodes.empty()) return;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent *entry = readdir(dir)) {
    char *end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory scan itself.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    // Shutting down both directions wakes a worker that is blocked in a read or write on the
    // socket.
    if (inodes.count(socket_inode(entry->d_name)) != 0) shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

RecordedRequest record(const httplib::Request &req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target.empty() ? req.path : req.target;
  for (const auto &[name, value] : req.headers) {
    // The HTTP library adds the connection's addresses as headers of its own.
    if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
        name == "REMOTE_PORT")
      continue;
    r.headers.emplace_back(name, value);
  }
  // Keeps at most recorded_body_limit bytes of the body in memory; body_size still tells the full
  // length.
  r.body = req.body.substr(0, recorded_body_limit);
  r.body_size = req.body.size();
  return r;
}

ordered_json stats_json(const RouteStats &s) {
  ordered_json j;
  j["requests"] = s.requests;
  j["faults"] = s.faults;
  if (s.last) {
    ordered_json last;
    last["method"] = s.last->method;
    last["target"] = s.last->target;
    // The headers are an array of [name, value] pairs and not an object, so a header that was sent
    // twice appears twice.
    last["headers"] = ordered_json::array();
    for (const auto &[name, value] : s.last->headers)
      last["headers"].push_back(ordered_json::array({name, value}));
    last["body"] = s.last->body;
    last["bodySize"] = s.last->body_size;
    j["last"] = last;
  } else {
    j["last"] = nullptr;
  }
  return j;
}

// The value of a query parameter of the raw target. The library writes values
// into the query as they stand, so a "+" is kept rather than read as a space.
std::string query_value(const httplib::Request &req, std::string_view name) {
  std::string_view target = req.target;
  size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // The size test comes first so that item[name.size()] lies inside the item. For the name "id",
    // "id=a%2Bb" gives "a+b", and "idx=1" is passed over because its third character is not "=".
    // The first match wins, and "id=" gives an empty string, just like a missing parameter.
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=')
      return httplib::detail::decode_url(std::string(item.substr(name.size() + 1)), false);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

void answer(httplib::Response &res, const Answer &a) {
  res.status = a.status;
  res.set_content(a.body, a.content_type.c_str());
}

}  // namespace

std::string_view route_name(Route route) { return route_names[index_of(route)]; }

std::optional<Route> route_from_name(std::string_view name) {
  for (Route r : all_routes)
    if (iequals(route_name(r), name)) return r;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto &[key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Holds the state that the request threads share, split among three mutexes: one for the scenario,
// tokens, faults and counters, one for starting and stopping, one for the flag that ends delays. A
// published scenario is not changed in place: an update replaces the shared pointer, so a request
// finishes with the scenario it picked up.
struct Server::Impl {
  using Compute = std::function<Answer(const Scenario &, const NamedTexts &)>;

  explicit Impl(ServerOptions o) : options(o) {}

  ServerOptions options;

  mutable std::mutex mutex;  // protects the members up to `stats`
  std::shared_ptr<const Scenario> scenario;
  // Filled by the constructor and not minted again when the scenario changes.
  NamedTexts tokens;
  std::array<std::optional<Fault>, route_count> faults;
  std::array<RouteStats, route_count> stats;

  std::mutex run_mutex;  // serialises start and stop
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  // 0 while the server is stopped. Atomic, since running(), port() and the request threads read it
  // without a lock.
  std::atomic<uint16_t> port{0};

  std::mutex stop_mutex;  // protects stopping
  std::condition_variable stop_signal;
  bool stopping = false;

  std::shared_ptr<const Scenario> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return scenario;
  }

  // Returns false when the server stopped during the wait.
  bool wait(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    // The predicate is tested before the first sleep and after each wake-up, so a stop that came
    // earlier ends the wait at once. wait_for returns the predicate's value, hence the negation.
    return !stop_signal.wait_for(lock, delay, [this] { return stopping; });
  }

  // The common path of the service routes. Under one lock it counts and records the request, takes
  // the fault and copies the state it needs; the rest runs without the lock, so a delayed request
  // does not hold up the others. Then come the delay, the drop, the service key, the computed
  // answer and last the faults that alter an answer.
  void serve(Route route, const httplib::Request &req, httplib::Response &res, bool signed_request,
             const Compute &compute) {
    size_t i = index_of(route);
    std::optional<Fault> fault;
    NamedTexts named;
    std::shared_ptr<const Scenario> s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++stats[i].requests;
      stats[i].last = record(req);
      if (faults[i]) {
        // The copy is taken before the count goes down: with times = 2 the first request leaves 1,
        // the second leaves 0 and removes the fault, and both still get it. A fault set with times
        // = 0 stays until it is cleared or replaced.
        fault = faults[i];
        ++stats[i].faults;
        if (faults[i]->times > 0 && --faults[i]->times == 0) faults[i].reset();
      }
      named = tokens;
      s = scenario;
    }
    // When the server stops during the delay, the connection is cut without an answer, so stop()
    // need not sit out the delay.
    if (fault && fault->delay.count() > 0 && !wait(fault->delay)) {
      shutdown_connections(req.local_port, req.remote_port);
      return;
    }
    if (fault && fault->drop) {
      // With both ports given, just this client's connection is cut and not the others on the
      // server's port.
      shutdown_connections(req.local_port, req.remote_port);
      return;
    }

    Answer a;
    std::string refusal;
    if (signed_request && s->require_service_keys) {
      std::string url = "http://" +
                        (req.has_header("Host") ? req.get_header_value("Host")
                                                : "127.0.0.1:" + std::to_string(port.load())) +
                        req.target;
      refusal = check_service_key(*s, req.get_header_value("Authorization"), url);
    }
    if (!refusal.empty()) {
      // A refused request is not computed, but a fault below can still replace or cut short the
      // 401.
      a = Answer{401, refusal, "text/plain"};
    } else {
      try {
        a = compute(*s, named);
      } catch (const std::exception &e) {
        a = Answer{500, std::string("stub: ") + e.what(), "text/plain"};
      }
    }

    // Of the faults that alter the answer just one takes effect, in the order abort_body, status,
    // garbage, oversize.
    if (fault && fault->abort_body) {
      // The provider runs after this method has returned, so the body moves into a shared string
      // that the lambda keeps alive.
      auto body = std::make_shared<std::string>(std::move(a.body));
      res.status = a.status;
      res.set_content_provider(body->size(), a.content_type.c_str(),
                               [body](size_t offset, size_t length, httplib::DataSink &sink) {
                                 // The full size is announced but only half is sent: of 10 bytes
                                 // the first call writes bytes 0 to 4, and the client waits in
                                 // vain for the other 5.
                                 size_t half = body->size() / 2;
                                 if (offset < half)
                                   sink.write(body->data() + offset,
                                              std::min(length, half - offset));
                                 return false;  // httplib then closes the connection mid-body
                               });
    } else if (fault && fault->status != 0) {
      answer(res, Answer{fault->status, "stub fault: status " + std::to_string(fault->status),
                         "text/plain"});
    } else if (fault && fault->garbage) {
      answer(res, Answer{200, "<<< stub fault: not an answer of this service >>>", "text/plain"});
    } else if (fault && fault->oversize > 0) {
      // JSON allows spaces after the value, so a padded JSON answer stays well-formed and only its
      // size is unusual. With oversize 100, a body of 40 bytes gets 60 spaces, and one of 100
      // bytes or more stays as it is.
      if (a.body.size() < fault->oversize) a.body.append(fault->oversize - a.body.size(), ' ');
      answer(res, a);
    } else {
      answer(res, a);
    }
  }

  void add_routes(httplib::Server &h) {
    // The instance part is optional. A group that took no part in the match converts to an empty
    // string, so a path without an instance and one that ends in a slash after the service mean
    // the same.
    h.Get(R"(/trust/([^/]*)/publickeys/([^/]+)(?:/([^/]*))?)", [this](const httplib::Request &req,
                                                                      httplib::Response &res) {
      std::string customer = req.matches[1], service = req.matches[2],
                  instance = req.matches.size() > 3 ? std::string(req.matches[3]) : "";
      // serve calls compute before it returns, so the inner lambda may capture the local strings
      // by reference.
      serve(Route::trust_publickeys, req, res, false, [&](const Scenario &s, const NamedTexts &) {
        return answer_publickeys(s, customer, service, instance);
      });
    });
    h.Get(R"(/trust/([^/]*)/capabilities/servicekeys)",
          [this](const httplib::Request &req, httplib::Response &res) {
            serve(Route::trust_capabilities, req, res, false,
                  [](const Scenario &s, const NamedTexts &) { return answer_capabilities(s); });
          });
    h.Post(R"(/trust/([^/]*)/tokens/blacklist/query)",
           [this](const httplib::Request &req, httplib::Response &res) {
             // The argument true asks for a service key, which serve then checks if the scenario
             // requires service keys. The two routes above answer without one.
             serve(Route::trust_blacklist, req, res, true,
                   [&](const Scenario &s, const NamedTexts &named) {
                     return answer_blacklist(s, named, req.body);
                   });
           });
    // An empty customer id still reaches the route, to be counted and answered 404.
    h.Get(R"(/customers/([^/]*)/customers/([^/]*))",
          [this](const httplib::Request &req, httplib::Response &res) {
            std::string customer = req.matches[2];
            serve(Route::customers, req, res, true, [&](const Scenario &s, const NamedTexts &) {
              return answer_customer(s, customer);
            });
          });
    h.Get(R"(/delegatedadministration/([^/]*)/administrators/customers/?)",
          [this](const httplib::Request &req, httplib::Response &res) {
            std::string user = query_value(req, "id");
            serve(Route::delegated_administration, req, res, true,
                  [&](const Scenario &s, const NamedTexts &) {
                    return answer_administrator(s, user);
                  });
          });
    h.Post(R"(/policysets/([^/]*)/policysets/query)",
           [this](const httplib::Request &req, httplib::Response &res) {
             std::string customer = req.matches[1];
             serve(Route::policies, req, res, true, [&](const Scenario &s, const NamedTexts &) {
               return answer_policies(s, customer, req.body);
             });
           });
  }

  void add_control_routes(httplib::Server &h, Server &owner) {
    // Every control answer is text; a bad request answers 400 with the reason.
    auto guarded = [](auto body) {
      return [body](const httplib::Request &req, httplib::Response &res) {
        try {
          body(req, res);
        } catch (const std::exception &e) {
          res.status = 400;
          res.set_content(e.what(), "text/plain");
        }
      };
    };
    auto route_of = [](const httplib::Request &req) {
      std::optional<Route> r = route_from_name(std::string(req.matches[1]));
      if (!r) throw std::invalid_argument("unknown route '" + std::string(req.matches[1]) + "'");
      return *r;
    };
    h.Get("/_stub/state", guarded([&owner](const httplib::Request &, httplib::Response &res) {
            res.set_content(owner.state_json(), "application/json");
          }));
    h.Get("/_stub/stats", guarded([&owner](const httplib::Request &, httplib::Response &res) {
            ordered_json j;
            for (Route r : all_routes) j[std::string(route_name(r))] = stats_json(owner.stats(r));
            res.set_content(j.dump(), "application/json");
          }));
    h.Delete("/_stub/stats", guarded([&owner](const httplib::Request &, httplib::Response &res) {
               owner.reset_stats();
               res.status = 204;
             }));
    h.Put(R"(/_stub/faults/([^/]+))",
          guarded([&owner, route_of](const httplib::Request &req, httplib::Response &res) {
            owner.set_fault(route_of(req), fault_from_json(req.body));
            res.status = 204;
          }));
    h.Delete(R"(/_stub/faults/([^/]+))",
             guarded([&owner, route_of](const httplib::Request &req, httplib::Response &res) {
               owner.clear_fault(route_of(req));
               res.status = 204;
             }));
    h.Delete("/_stub/faults", guarded([&owner](const httplib::Request &, httplib::Response &res) {
               owner.clear_faults();
               res.status = 204;
             }));
    h.Post("/_stub/tokens", guarded([&owner](const httplib::Request &req, httplib::Response &res) {
             res.set_content(owner.mint_token(token_from_json(req.body)), "text/plain");
           }));
    h.Post("/_stub/proofs", guarded([&owner](const httplib::Request &req, httplib::Response &res) {
             // The body is parsed twice: here for the service and the instance, and in
             // proof_options_from_json for the other members, where unknown ones are refused.
             nlohmann::json j = nlohmann::json::parse(req.body);
             std::string service = j.value("service", std::string());
             std::string instance = j.value("instance", std::string());
             if (service.empty()) throw std::invalid_argument("a proof needs a \"service\"");
             res.set_content(owner.mint_proof(service, instance, proof_options_from_json(req.body)),
                             "text/plain");
           }));
    h.Post("/_stub/blacklist",
           guarded([&owner](const httplib::Request &req, httplib::Response &res) {
             if (req.body.empty()) throw std::invalid_argument("expected a token text");
             owner.add_to_blacklist(req.body);
             res.status = 204;
           }));
  }
};

Server::Server(Scenario scenario, ServerOptions options) : impl_(std::make_unique<Impl>(options)) {
  // The keys are completed first because the named tokens are minted from this scenario, and the
  // tokens are minted before it is moved away. From here on the scenario pointer is set, which
  // snapshot() and update_scenario rely on.
  complete_keys(scenario);
  for (const NamedToken &t : scenario.tokens)
    impl_->tokens.emplace_back(t.name, stub::mint_token(scenario, t.token));
  impl_->scenario = std::make_shared<const Scenario>(std::move(scenario));
}

Server::~Server() { stop(); }

void Server::start(uint16_t port) {
  std::lock_guard<std::mutex> lock(impl_->run_mutex);
  if (impl_->http) throw std::logic_error("stub server already running");
  const ServerOptions &o = impl_->options;
  // Built in a local pointer and handed to impl_ as the last step, so a start that fails leaves
  // impl_->http empty and can be tried again.
  auto http = std::make_unique<GuardedHttpServer>(
      ConnectionLimits{o.header_timeout, o.max_header_bytes, o.max_payload});
  size_t threads = impl_->options.threads == 0 ? 1 : impl_->options.threads;
  http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http->set_tcp_nodelay(true);
  http->set_keep_alive_timeout(2);
  // A maximum of one request closes each connection after its answer, which is how keep-alive is
  // switched off.
  http->set_keep_alive_max_count(
      impl_->options.keep_alive ? std::max<size_t>(impl_->options.keep_alive_requests, 1) : 1);
  impl_->add_routes(*http);
  if (impl_->options.control_routes) impl_->add_control_routes(*http, *this);
  // Port 0 lets the system choose a free port. `bound` then holds the real one, or a value not
  // above 0 when binding failed.
  int bound = port == 0 ? http->bind_to_any_port("127.0.0.1")
                        : (http->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  http->widen_backlog(SOMAXCONN);
  {
    std::lock_guard<std::mutex> stop_lock(impl_->stop_mutex);
    // Clears what an earlier stop() left behind; otherwise each delay would end at once and cut
    // its connection.
    impl_->stopping = false;
  }
  // Set before the thread starts, because serve may need the port to rebuild a URL.
  impl_->port = static_cast<uint16_t>(bound);
  httplib::Server *raw = http.get();
  // Tells the wait below that listening has already returned. Without it, a server that fails
  // before its accept loop runs would keep start() waiting for ever.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([raw, ended] {
    raw->listen_after_bind();
    *ended = true;
  });
  // stop() only takes effect once the accept loop runs.
  while (!raw->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*ended) {
    impl_->thread.join();
    impl_->port = 0;
    throw std::runtime_error("the stub server could not serve 127.0.0.1:" + std::to_string(bound));
  }
  impl_->http = std::move(http);
}

void Server::stop() {
  std::lock_guard<std::mutex> lock(impl_->run_mutex);
  if (!impl_->http) return;
  {
    std::lock_guard<std::mutex> stop_lock(impl_->stop_mutex);
    // Changed under the mutex, so that a request which has tested the flag but is not yet asleep
    // cannot miss the notification.
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  // Listening ends before the open connections are cut. The cut still needs the port, which is why
  // that is cleared last.
  impl_->http->stop();
  // Idle keep-alive connections would otherwise hold the workers until their timeout.
  shutdown_connections(impl_->port, -1);
  // This waits for the workers too, so stop() must not be called from a request handler. The
  // scenario, tokens, faults and counters stay for the next start().
  impl_->thread.join();
  impl_->http.reset();
  impl_->port = 0;
}

bool Server::running() const { return impl_->port != 0; }
uint16_t Server::port() const { return impl_->port; }
std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string Server::url_template() const { return base_url() + "/[service]"; }

Scenario Server::scenario() const { return *impl_->snapshot(); }

void Server::update_scenario(const std::function<void(Scenario &)> &change) {
  // Copying, changing and publishing happen under one lock, so two updates cannot lose each
  // other's changes. `change` runs with the lock held and must not call methods of this server
  // that take it, such as scenario(). If it throws, the old scenario stays in place.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Scenario next = *impl_->scenario;
  change(next);
  complete_keys(next);
  impl_->scenario = std::make_shared<const Scenario>(std::move(next));
}

std::string Server::named_token(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto &[n, text] : impl_->tokens)
    if (n == name) return text;
  throw std::out_of_range("no token named '" + std::string(name) + "'");
}

std::string Server::mint_token(const Token &token) const {
  return stub::mint_token(*impl_->snapshot(), token);
}

std::string Server::mint_proof(std::string_view service, std::string_view instance,
                               const ProofOptions &options) const {
  return stub::mint_proof(*impl_->snapshot(), service, instance, options);
}

void Server::add_to_blacklist(std::string token) {
  update_scenario([&](Scenario &s) { s.blacklist.push_back(std::move(token)); });
}

void Server::set_fault(Route route, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults[index_of(route)] = fault;
}

void Server::clear_fault(Route route) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults[index_of(route)].reset();
}

void Server::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto &f : impl_->faults) f.reset();
}

RouteStats Server::stats(Route route) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats[index_of(route)];
}

void Server::reset_stats() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Clears the counters and the recorded request; the faults and their remaining counts stay.
  for (auto &s : impl_->stats) s = RouteStats{};
}

// Keys and proofs come from one snapshot, so they fit together even if the scenario is replaced
// meanwhile. The proofs are minted without the lock; copying the tokens takes it again.
std::string Server::state_json(bool include_private_keys) const {
  std::shared_ptr<const Scenario> s = impl_->snapshot();
  auto keys = [&](const std::vector<KeyPair> &list) {
    ordered_json out = ordered_json::array();
    for (const KeyPair &k : list) {
      ordered_json key;
      key["publicKey"] = k.public_key;
      if (include_private_keys && !k.private_key.empty()) key["privateKey"] = k.private_key;
      out.push_back(key);
    }
    return out;
  };
  ordered_json j;
  j["urlTemplate"] = url_template();
  j["trustPublicKeys"] = trust_public_keys(*s);
  j["trustKeys"] = keys(s->trust_keys);
  ordered_json services = ordered_json::array();
  ordered_json proofs = ordered_json::object();
  for (const Service &svc : s->services) {
    ordered_json entry;
    entry["name"] = svc.name;
    entry["keys"] = keys(svc.keys);
    entry["instances"] = ordered_json::array();
    ProofOptions options;
    // A service that is bound to customers gets a proof for the first of them; otherwise the
    // option keeps its default.
    if (!svc.multi_tenant && !svc.customers.empty()) options.customer = svc.customers.front();
    try {
      // The right side of the assignment is evaluated first, so a mint that throws adds no empty
      // entry under the service's name.
      proofs[svc.name] = stub::mint_proof(*s, svc.name, {}, options);
    } catch (const std::exception &) {
      // A Trust key without private part cannot sign proofs.
    }
    for (const Instance &i : svc.instances) {
      ordered_json inst;
      inst["name"] = i.name;
      // An instance without keys of its own is listed with the keys of its service.
      inst["keys"] = keys(i.keys.empty() ? svc.keys : i.keys);
      entry["instances"].push_back(inst);
      try {
        proofs[svc.name + "/" + i.name] = stub::mint_proof(*s, svc.name, i.name, options);
      } catch (const std::exception &) {
      }
    }
    services.push_back(entry);
  }
  j["services"] = services;
  ordered_json tokens = ordered_json::object();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto &[name, text] : impl_->tokens) tokens[name] = text;
  }
  j["tokens"] = tokens;
  j["proofs"] = proofs;
  return j.dump(2);
}

}  // namespace tarvex::stub
