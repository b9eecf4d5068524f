/* Redis host adapter of tarvex: a replay store shared by the instances of a
 * service (TARVEX_CONFIG_REPLAY_STORE), so that a service key accepted by one
 * instance is refused as a replay by every other one.
 *
 * One adapter serves the whole process. tarvex_redis_global_init creates it
 * with its settings and starts its event-loop thread; tarvex_redis_install
 * puts both callbacks on a context; tarvex_redis_global_deinit answers what
 * is still outstanding and stops the thread.
 *
 * Each nonce is recorded with SET key "1" NX PX milliseconds, where key is
 * the key prefix followed by the nonce and milliseconds is the lifetime that
 * the library asks for (at least one second): a new key answers
 * TARVEX_REPLAY_RECORDED, an existing one TARVEX_REPLAY_SEEN, and anything
 * that keeps the adapter from knowing which one of the two holds answers one
 * of the negative TARVEX_REDIS_ERR_ codes below, which the library logs and
 * treats as a failure (the validation fails closed).
 *
 * Synchronous questions run on the calling thread over a connection that the
 * thread keeps and reuses; it is released when the thread ends. Asynchronous
 * questions go to one connection that the adapter's own thread drives,
 * pipelined in the order they came; that thread answers them and calls
 * tarvex_async_next, so the validation (and its completion callback) goes on
 * there: keep completion callbacks short, and do not call
 * tarvex_redis_global_deinit from them.
 *
 * Connections are made when a question needs one, with the connect timeout;
 * a question gets its answer within the command timeout, or
 * TARVEX_REDIS_ERR_TIMEOUT (asynchronously, the time it waits for a
 * connection counts toward it). A connection that dropped is made anew for
 * the next question; a question whose connection had been established and
 * dropped before the answer came is asked once more on a new one, which
 * answers TARVEX_REPLAY_SEEN if the first one had recorded the nonce after
 * all (a refusal, never a second acceptance). The connection is plain TCP
 * without TLS or authentication: meant for a Redis on loopback or on a
 * private network of the service's own. The host name is resolved at every
 * connect (an address avoids the lookup).
 *
 * SIGPIPE from a connection that the server closed is kept from the process:
 * it is blocked on the adapter's thread and around each synchronous question.
 *
 * No function throws or writes to standard streams. */
#ifndef TARVEX_REDIS_H
#define TARVEX_REDIS_H

#include "tarvex/async.h"
#include "tarvex/common.h"
#include "tarvex/context.h"

#if defined(TARVEX_REDIS_BUILDING_LIBRARY)
#define TARVEX_REDIS_EXPORT __attribute__((visibility("default")))
#else
#define TARVEX_REDIS_EXPORT
#endif

TARVEX_BEGIN_DECLS

/* Defaults and bounds of the settings. */
#define TARVEX_REDIS_DEFAULT_HOST "127.0.0.1"
#define TARVEX_REDIS_DEFAULT_PORT 6379u
#define TARVEX_REDIS_DEFAULT_KEY_PREFIX "tarvex:nonce:"
#define TARVEX_REDIS_DEFAULT_CONNECT_TIMEOUT_MS 1000u
#define TARVEX_REDIS_DEFAULT_COMMAND_TIMEOUT_MS 1000u
#define TARVEX_REDIS_TIMEOUT_LIMIT_MS 60000u
#define TARVEX_REDIS_DEFAULT_MAX_PENDING 16384u
#define TARVEX_REDIS_MAX_PENDING_LIMIT 1048576u

/* Answers of the callbacks when Redis could not say whether the nonce was
 * recorded before; the library logs the number as the error code. */
/* The adapter is not running, max_pending questions already wait, or memory ran out. */
#define TARVEX_REDIS_ERR_UNAVAILABLE (-2)
/* No connection could be made within the connect timeout. */
#define TARVEX_REDIS_ERR_CONNECT (-3)
/* The connection dropped before the answer came, also on the one new try. */
#define TARVEX_REDIS_ERR_CONNECTION (-4)
/* No answer within the command timeout. */
#define TARVEX_REDIS_ERR_TIMEOUT (-5)
/* Redis answered with an error (out of memory, a read-only replica, ...) or
 * with something else than OK or nil. */
#define TARVEX_REDIS_ERR_REPLY (-6)

/* Settings of the adapter. A zero-filled record selects every default. */
typedef struct tarvex_redis_options {
  /* Host name or address of the Redis server; NULL or empty:
   * TARVEX_REDIS_DEFAULT_HOST. Copied. */
  const char *host;
  /* TCP port, 1..65535; 0 selects TARVEX_REDIS_DEFAULT_PORT. */
  uint32_t port;
  /* Put before every nonce to make its key, so that several services or
   * deployments can share one Redis; NULL: TARVEX_REDIS_DEFAULT_KEY_PREFIX,
   * "" for none. Copied. */
  const char *key_prefix;
  /* Milliseconds for making a connection, 1..TARVEX_REDIS_TIMEOUT_LIMIT_MS;
   * 0 selects TARVEX_REDIS_DEFAULT_CONNECT_TIMEOUT_MS. */
  uint32_t connect_timeout_ms;
  /* Milliseconds for one question's answer, 1..TARVEX_REDIS_TIMEOUT_LIMIT_MS;
   * 0 selects TARVEX_REDIS_DEFAULT_COMMAND_TIMEOUT_MS. */
  uint32_t command_timeout_ms;
  /* Asynchronous questions that may be outstanding at once,
   * 1..TARVEX_REDIS_MAX_PENDING_LIMIT; 0 selects
   * TARVEX_REDIS_DEFAULT_MAX_PENDING. One beyond them is answered at once
   * with TARVEX_REDIS_ERR_UNAVAILABLE, unsent. */
  uint32_t max_pending;
} tarvex_redis_options;

/* Creates the process-wide adapter with options (NULL: all defaults) and
 * starts its event-loop thread. No connection is made yet. Returns TARVEX_OK;
 * TARVEX_ERR_BAD_ARGUMENT when a setting is out of range; TARVEX_ERR_FAILED
 * when the adapter already exists or the thread could not be started;
 * TARVEX_ERR_NO_MEMORY. Nothing is left behind on failure. */
TARVEX_REDIS_EXPORT tarvex_result tarvex_redis_global_init(const tarvex_redis_options *options);

/* Answers every outstanding asynchronous question with
 * TARVEX_REDIS_ERR_UNAVAILABLE (on the adapter's thread, so each validation
 * unwinds to its completion callback; questions that those runs ask meanwhile
 * are answered the same way, at once), then joins the thread and releases the
 * adapter. From then on both callbacks answer TARVEX_REDIS_ERR_UNAVAILABLE at
 * once until tarvex_redis_global_init is called again; connections that
 * threads keep from before are not used again. Synchronous questions must not
 * be running on other threads. Does nothing when no adapter exists, and when
 * called on the adapter's own thread. */
TARVEX_REDIS_EXPORT void tarvex_redis_global_deinit(void);

/* Configures TARVEX_CONFIG_REPLAY_STORE on ctx with the two callbacks below.
 * The adapter need not exist yet. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT
 * for a NULL context. */
TARVEX_REDIS_EXPORT tarvex_result tarvex_redis_install(tarvex_context *ctx);

/* tarvex_replay_store_callback: asks Redis on the calling thread and returns
 * TARVEX_REPLAY_RECORDED, TARVEX_REPLAY_SEEN or a TARVEX_REDIS_ERR_ code.
 * ctx and userdata are not used. */
TARVEX_REDIS_EXPORT int32_t tarvex_redis_replay_callback(tarvex_context *ctx, const char *nonce,
                                                         size_t nonce_length,
                                                         uint32_t lifetime_seconds, void *userdata);

/* tarvex_async_replay_store_callback: queues the question for the adapter's
 * thread, which later sets the answer (tarvex_async_set_replay_answer) and
 * calls tarvex_async_next(result). When it cannot be queued (no adapter,
 * max_pending questions outstanding, memory) the answer is
 * TARVEX_REDIS_ERR_UNAVAILABLE and tarvex_async_next is called before this
 * returns. The nonce is copied. Returns TARVEX_OK when queued,
 * TARVEX_ERR_FAILED when answered at once. Every call ends in exactly one
 * tarvex_async_next. */
TARVEX_REDIS_EXPORT int tarvex_redis_async_replay_callback(tarvex_async_result *result,
                                                           const char *nonce, size_t nonce_length,
                                                           uint32_t lifetime_seconds,
                                                           void *userdata);

TARVEX_END_DECLS

#endif
