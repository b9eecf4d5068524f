/* libcurl host adapter of tarvex: the synchronous and the asynchronous request
 * callbacks over libcurl.
 *
 * One adapter serves the whole process. tarvex_curl_global_init creates it
 * with its settings and starts its event-loop thread; tarvex_curl_install puts
 * both callbacks on a context; tarvex_curl_global_deinit answers what is
 * still outstanding and stops the thread. Because the callbacks find the
 * adapter without looking at the context, they work unchanged on the clones
 * that background refreshes run with.
 *
 * Synchronous requests run on the calling thread with an easy handle that the
 * thread keeps and reuses, so that connections stay open between requests.
 * Asynchronous requests go to one multi handle driven by the adapter's own
 * thread, whose connection cache keeps connections open between transfers;
 * at most max_transfers run at once and the others wait in a queue in the
 * order they came. With loop_threads above 1 there are that many such
 * threads, each with its own multi handle, queue and share of max_transfers
 * and max_waiting (split evenly); requests go to them in turn, passing over
 * one whose places in flight are all taken (a request waits only when every
 * loop's are), so that the work of answers spreads over cores. At most max_waiting
 * wait: a request beyond them is answered at once with status 0, without being sent. A waiting
 * request holds no libcurl handle; its easy handle is taken when its transfer starts. The time a
 * request waits in the queue counts toward its timeout: one whose time runs out while it waits is
 * answered with status 0 at that moment, without being sent. When a transfer ends, the adapter
 * fills the result's response and calls tarvex_async_next on its thread. Completion callbacks
 * therefore run on that thread too (one of the loop threads): they must not block for long, and
 * must not call tarvex_curl_global_deinit.
 *
 * The response: status is the HTTP status, or 0 when no response was obtained
 * (refused URL or method, connection or TLS failure, timeout before the status
 * line, adapter not initialised or shut down). read is NULL when the response
 * has no body bytes; otherwise the reader hands out the received body and
 * returns 0 at its end, TARVEX_READ_ABORTED when the transfer broke off after
 * the status line (connection dropped, timeout), and TARVEX_READ_ERROR when the
 * body could not be received or kept (bad encoding, memory). A body is kept up
 * to TARVEX_CURL_MAX_BODY bytes, the most the library ever reads; the transfer
 * of a longer body is stopped there and the reader reports TARVEX_READ_ABORTED
 * if asked for anything beyond.
 *
 * TLS peer and host name verification are always on. Only "https" URLs are
 * accepted unless allow_plain_http is set. Redirects are not followed. A
 * request with an unknown method or no URL is not sent and gets status 0, and
 * so is one with a header whose name is not an RFC 9110 token, whose value
 * holds a control character other than tab, or that the adapter owns because
 * it frames the message: Content-Length, Transfer-Encoding and Connection.
 * libcurl's own proxy environment variables apply.
 *
 * libcurl's global state (curl_global_init) is set up by the first
 * tarvex_curl_global_init and kept for the life of the process, because
 * threads keep their easy handles until they end.
 *
 * No function throws or writes to standard streams. */
#ifndef TARVEX_CURL_H
#define TARVEX_CURL_H

#include "tarvex/async.h"
#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/transport.h"

#if defined(TARVEX_CURL_BUILDING_LIBRARY)
#define TARVEX_CURL_EXPORT __attribute__((visibility("default")))
#else
#define TARVEX_CURL_EXPORT
#endif

TARVEX_BEGIN_DECLS

/* Largest response body kept: the library's largest response limit (262144)
 * plus the byte that tells it the body was longer. */
#define TARVEX_CURL_MAX_BODY ((size_t)262145)

/* Defaults and bounds of the settings. */
#define TARVEX_CURL_DEFAULT_MAX_TRANSFERS 64u
#define TARVEX_CURL_MAX_TRANSFERS_LIMIT 4096u
#define TARVEX_CURL_CONNECT_TIMEOUT_LIMIT 100u
#define TARVEX_CURL_DEFAULT_MAX_WAITING 4096u
#define TARVEX_CURL_MAX_WAITING_LIMIT 1048576u
/* Receive buffer of each transfer: libcurl's bounds, and the default. Every
 * transfer in flight holds one. The remote services' answers are mostly a
 * few hundred bytes, so libcurl's smallest buffer keeps memory per transfer
 * low (its own default is 16 KiB); larger bodies still arrive whole, in more
 * pieces. */
#define TARVEX_CURL_MIN_BUFFER_SIZE 1024u
#define TARVEX_CURL_MAX_BUFFER_SIZE 524288u
#define TARVEX_CURL_DEFAULT_BUFFER_SIZE 1024u
#define TARVEX_CURL_MAX_LOOP_THREADS 64u
/* Timeout applied when a request carries none (or 0 or below), in seconds. */
#define TARVEX_CURL_DEFAULT_TIMEOUT 10

/* Settings of the adapter. A zero-filled record selects every default. */
typedef struct tarvex_curl_options {
  /* PEM file of the certificate authorities that TLS peers are checked
   * against; NULL or empty: libcurl's default bundle. The name is copied. */
  const char *ca_file;
  /* Nonzero also accepts "http" URLs. Meant for tests against loopback
   * servers; leave it 0 in production. */
  uint32_t allow_plain_http;
  /* Asynchronous transfers in flight at once, 1..TARVEX_CURL_MAX_TRANSFERS_LIMIT;
   * 0 selects TARVEX_CURL_DEFAULT_MAX_TRANSFERS. */
  uint32_t max_transfers;
  /* Seconds allowed for connecting (TLS handshake included),
   * 0..TARVEX_CURL_CONNECT_TIMEOUT_LIMIT; 0: only the request's timeout bounds it. */
  uint32_t connect_timeout;
  /* Asynchronous requests that may wait for a place in flight,
   * 1..TARVEX_CURL_MAX_WAITING_LIMIT; 0 selects TARVEX_CURL_DEFAULT_MAX_WAITING.
   * A request beyond them is answered at once with status 0, unsent. */
  uint32_t max_waiting;
  /* Bytes of each transfer's receive buffer (CURLOPT_BUFFERSIZE),
   * TARVEX_CURL_MIN_BUFFER_SIZE..TARVEX_CURL_MAX_BUFFER_SIZE; 0 selects
   * TARVEX_CURL_DEFAULT_BUFFER_SIZE. Applies to both callbacks. */
  uint32_t buffer_size;
  /* Event-loop threads of the asynchronous requests,
   * 1..TARVEX_CURL_MAX_LOOP_THREADS and at most the chosen max_transfers and
   * max_waiting; 0 selects 1. Completion callbacks run on any of them. */
  uint32_t loop_threads;
} tarvex_curl_options;

/* Creates the process-wide adapter with options (NULL: all defaults) and
 * starts its event-loop thread. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT
 * when a setting is out of range; TARVEX_ERR_FAILED when the adapter already
 * exists or libcurl or the thread could not be started; TARVEX_ERR_NO_MEMORY.
 * Nothing is left behind on failure. */
TARVEX_CURL_EXPORT tarvex_result tarvex_curl_global_init(const tarvex_curl_options *options);

/* Answers every outstanding asynchronous request with status 0 (on the
 * adapter's thread, so each run unwinds to its completion callback; requests
 * that those runs make meanwhile are answered the same way), then joins the
 * thread and releases the adapter. From then on both callbacks answer at once
 * with status 0 until tarvex_curl_global_init is called again. Synchronous
 * requests must not be running on other threads; each thread's reused easy
 * handle is released when that thread ends. Does nothing when no adapter
 * exists, and when called on the adapter's own thread. */
TARVEX_CURL_EXPORT void tarvex_curl_global_deinit(void);

/* Sets tarvex_curl_request_callback and tarvex_curl_async_request_callback on
 * ctx. The adapter need not exist yet. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT
 * for a NULL context, or the first setter's failure code. */
TARVEX_CURL_EXPORT tarvex_result tarvex_curl_install(tarvex_context *ctx);

/* tarvex_request_callback: performs request on the calling thread and fills
 * response as described above; ctx is not used. The body reader stays usable
 * until the next synchronous request on the same thread, or until the thread
 * ends. The timeout is the number that request->timeout points at. Returns
 * TARVEX_OK when the request was made, TARVEX_ERR_FAILED when it was answered
 * with status 0 without being made. */
TARVEX_CURL_EXPORT int tarvex_curl_request_callback(tarvex_context *ctx,
                                                    const tarvex_request *request,
                                                    tarvex_response *response);

/* tarvex_async_request_callback: queues request for the adapter's thread,
 * which later fills the result's response and calls tarvex_async_next(result).
 * The request must stay unchanged until then (the library keeps it so). The
 * timeout is timeout_seconds, else the number that timeout points at. The
 * body reader stays usable until tarvex_async_next returns. When the request
 * cannot be queued (no adapter, refused request, max_waiting requests already
 * waiting, memory) the response gets status 0 and tarvex_async_next is called
 * before this returns. Returns TARVEX_OK when queued, TARVEX_ERR_FAILED when
 * answered at once. Every call ends in exactly one tarvex_async_next. */
TARVEX_CURL_EXPORT int tarvex_curl_async_request_callback(tarvex_async_result *result,
                                                          const tarvex_request *request,
                                                          int32_t *timeout,
                                                          int32_t timeout_seconds);

TARVEX_END_DECLS

#endif
