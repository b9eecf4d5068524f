// One transfer: a tarvex_request as easy-handle options, the received body,
// and the response that the library reads.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal.h"

namespace tarvex_curl {

namespace {

constexpr std::string_view kMethods[] = {"GET",     "POST", "PUT",  "DELETE",
                                         "OPTIONS", "HEAD", "TRACE"};

// Appends to the body until it holds TARVEX_CURL_MAX_BODY bytes; returning
// less than offered makes libcurl stop the transfer.
size_t on_data(char *data, size_t size, size_t count, void *userdata) noexcept {
  auto *body = static_cast<Body *>(userdata);
  size_t offered = size * count;
  size_t room = TARVEX_CURL_MAX_BODY - body->data.size();
  size_t taken = std::min(offered, room);
  try {
    body->data.insert(body->data.end(), data, data + taken);
  } catch (...) {
    body->storage_failed = true;
    return 0;
  }
  if (taken < offered) {
    body->cut = true;
    return 0;
  }
  return offered;
}

// A header value holds no control character but the tab: a line break
// would split the request, and others reach the peer's parser raw.
bool bad_value(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// A header name is one RFC 9110 token.
bool bad_name(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return name.empty() || !std::all_of(name.begin(), name.end(), [&](char c) {
           auto byte = static_cast<unsigned char>(c);
           return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                  (byte >= 'A' && byte <= 'Z') || kSymbols.find(c) != std::string_view::npos;
         });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The framing of the message is the adapter's: a caller's Content-Length
// beside libcurl's own would desynchronise a kept-alive connection.
bool framing_header(std::string_view name) {
  return same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding") ||
         same_name(name, "Connection");
}

// Builds the header list: the request's headers as they are, plus lines that
// switch off what libcurl would add on its own for a body. NULL when a header
// cannot be sent.
tarvex::Ptr<curl_slist> build_headers(const tarvex_request &request, bool with_body) {
  tarvex::Ptr<curl_slist> list;
  bool content_type = false;
  std::string line;
  auto append = [&list](const char *text) {
    curl_slist *grown = curl_slist_append(list.get(), text);
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  for (size_t i = 0; i < request.header_count; ++i) {
    const tarvex_kvpair &header = request.headers[i];
    if (header.key == nullptr) return nullptr;
    std::string_view name(header.key);
    std::string_view value(header.value != nullptr ? header.value : "");
    if (bad_name(name) || bad_value(value) || framing_header(name)) return nullptr;
    content_type = content_type || same_name(name, "Content-Type");
    line.assign(name);
    // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    if (!append(line.c_str())) return nullptr;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!append("Expect:")) return nullptr;
  if (with_body && !content_type && !append("Content-Type:")) return nullptr;
  return list;
}

bool aborted_code(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Body::clear() noexcept {
  data.clear();
  offset = 0;
  outcome = Outcome::complete;
  cut = false;
  storage_failed = false;
}

size_t read_body(char *buffer, size_t capacity, void *userdata) noexcept {
  auto *body = static_cast<Body *>(userdata);
  if (body == nullptr) return TARVEX_READ_ERROR;
  // A broken transfer hands out nothing: a partial body never passes for a whole one.
  if (body->outcome == Outcome::aborted) return TARVEX_READ_ABORTED;
  if (body->outcome == Outcome::error) return TARVEX_READ_ERROR;
  size_t remaining = body->data.size() - body->offset;
  if (remaining == 0) {
    return body->outcome == Outcome::cut && capacity > 0 ? TARVEX_READ_ABORTED : 0;
  }
  if (buffer == nullptr) return capacity == 0 ? 0 : TARVEX_READ_ERROR;
  size_t count = std::min(capacity, remaining);
  std::memcpy(buffer, body->data.data() + body->offset, count);
  body->offset += count;
  return count;
}

long pick_timeout(int32_t first, const int32_t *second) noexcept {
  if (first > 0) return first;
  if (second != nullptr && *second > 0) return *second;
  return TARVEX_CURL_DEFAULT_TIMEOUT;
}

namespace {

bool sends_body(const tarvex_request &request) {
  return request.method != TARVEX_METHOD_HEAD &&
         ((request.body != nullptr && request.body_length > 0) ||
          request.method == TARVEX_METHOD_POST || request.method == TARVEX_METHOD_PUT);
}

bool check_and_build(const tarvex_request &request, tarvex::Ptr<curl_slist> *headers) {
  if (request.url == nullptr || request.url[0] == '\0') return false;
  if (request.method >= std::size(kMethods)) return false;
  if (request.header_count > 0 && request.headers == nullptr) return false;
  tarvex::Ptr<curl_slist> list = build_headers(request, sends_body(request));
  if (!list) return false;
  *headers = std::move(list);
  return true;
}

}  // namespace

bool build_request(const tarvex_request &request, tarvex::Ptr<curl_slist> *headers) noexcept {
  try {
    return check_and_build(request, headers);
  } catch (...) {
    // Only the header lines can throw (memory).
    return false;
  }
}

bool apply_request(CURL *easy, const Settings &settings, const tarvex_request &request,
                   curl_slist *headers, Body *body) noexcept {
  bool head = request.method == TARVEX_METHOD_HEAD;
  bool with_body = sends_body(request);
  const char *protocols = settings.allow_plain_http ? "http,https" : "https";
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long{settings.buffer_size}) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_data) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, body) == CURLE_OK;
  if (ok && settings.connect_timeout > 0) {
    ok = curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long{settings.connect_timeout}) == CURLE_OK;
  }
  if (ok && !settings.ca_file.empty()) {
    ok = curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str()) == CURLE_OK;
  }
  if (ok && with_body) {
    // Not copied: the library keeps the request unchanged until it is answered.
    const char *data = request.body != nullptr ? request.body : "";
    curl_off_t length = request.body != nullptr ? static_cast<curl_off_t>(request.body_length) : 0;
    ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data) == CURLE_OK;
  }
  if (ok) {
    if (head) {
      ok = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (request.method == TARVEX_METHOD_GET && !with_body) {
      ok = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (request.method != TARVEX_METHOD_POST) {
      ok = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, kMethods[request.method].data()) ==
           CURLE_OK;
    }
  }
  return ok;
}

bool prepare(CURL *easy, const Settings &settings, const tarvex_request &request, Body *body,
             tarvex::Ptr<curl_slist> *headers) noexcept {
  tarvex::Ptr<curl_slist> list;
  if (!build_request(request, &list) || !apply_request(easy, settings, request, list.get(), body)) {
    return false;
  }
  *headers = std::move(list);
  return true;
}

void no_response(tarvex_response *response) noexcept {
  if (response == nullptr) return;
  response->status = 0;
  response->read = nullptr;
  response->read_userdata = nullptr;
}

void finish(CURL *easy, CURLcode code, Body *body, tarvex_response *response) noexcept {
  no_response(response);
  if (response == nullptr) return;
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0 ||
      status > 999) {
    return;
  }
  response->status = static_cast<uint32_t>(status);
  if (code == CURLE_OK) {
    body->outcome = Outcome::complete;
  } else if (code == CURLE_WRITE_ERROR && body->cut) {
    body->outcome = Outcome::cut;
  } else if (code == CURLE_WRITE_ERROR && body->storage_failed) {
    body->outcome = Outcome::error;
  } else {
    body->outcome = aborted_code(code) ? Outcome::aborted : Outcome::error;
  }
  body->offset = 0;
  if (body->outcome == Outcome::complete && body->data.empty()) return;
  response->read = &read_body;
  response->read_userdata = body;
}

}  // namespace tarvex_curl
