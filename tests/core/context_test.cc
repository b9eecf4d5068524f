/*
 * Checks the life of a tarvex_context through init, configuration, reset, clone and release. One
 * helper holds the expected initial settings and another moves many of them away, so that a reset
 * has something to undo and a clone something to carry over. Contexts are kept in owning holders,
 * and a raw pointer from tarvex_clone goes into one as soon as the call is known to have
 * succeeded. Where a null result is expected, the out-parameter starts non-null, so the check
 * proves that the call wrote it.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "core/settings.h"
#include "fixtures.h"
#include "support.h"

namespace {

using tarvex::test::make_context;
using tarvex::test::str;

// The tests compare the addresses of these callbacks to see which one a context holds; the numbers
// they return are not checked.
int log_sink(tarvex_context *, uint32_t, const char *, size_t, void *) { return 0; }
size_t sign_fake(tarvex_context *, const unsigned char *, size_t, unsigned char *, size_t) {
  return 1;
}
int32_t verify_fake(tarvex_context *, const unsigned char *, size_t, const unsigned char *, size_t,
                    const char *) {
  return 1;
}
int32_t record_fake(tarvex_context *, const char *, size_t, uint32_t, void *) { return 1; }
int async_record_fake(tarvex_async_result *, const char *, size_t, uint32_t, void *) { return 0; }

// Serves both a new context and one that was reset, so a changed initial setting has to be changed
// here once for both. The checks do not stop at the first mismatch, so one run shows all the
// fields that are off.
void expect_fresh(const tarvex_context &c) {
  EXPECT_EQ(c.log_callback, nullptr);
  EXPECT_EQ(c.log_threshold, TARVEX_LOG_OFF);
  EXPECT_EQ(c.log_userdata, nullptr);
  EXPECT_EQ(c.request_timeout, 10u);
  EXPECT_EQ(c.max_response_size, 65536u);
  EXPECT_EQ(c.signing_algorithm, 2u);
  EXPECT_EQ(c.policy_lifetime, 600);
  EXPECT_EQ(c.publickey_lifetime, 1800);
  EXPECT_EQ(c.capabilities_lifetime, 3600);
  EXPECT_EQ(c.blacklist_lifetime, 900);
  EXPECT_EQ(c.customer_lifetime, 900);
  EXPECT_EQ(c.stale_limit, 86400u);
  EXPECT_EQ(c.use_stale, 0u);
  EXPECT_EQ(c.publickey_refetch, 0u);
  EXPECT_EQ(c.allow_custom_admin, 0u);
  EXPECT_EQ(c.servicekey_requirement.max_age, 1800u);
  EXPECT_EQ(c.servicekey_requirement.clock_skew, 300u);
  // Compares addresses, not text: the initial algorithm must be the shared constant itself. The
  // next line then pins the text of that constant.
  EXPECT_EQ(c.bearertoken_requirement.algorithm, tarvex_rs256_name);
  EXPECT_STREQ(tarvex_rs256_name, "RS256");
  EXPECT_EQ(c.bearertoken_requirement.check_expiry, 1u);
  EXPECT_EQ(c.bearertoken_requirement.clock_skew, 300u);
  EXPECT_EQ(c.circuitbreaker_requirement.failure_threshold, 0u);
  EXPECT_EQ(c.circuitbreaker_requirement.success_threshold, 2u);
  EXPECT_EQ(c.circuitbreaker_requirement.open_seconds, 30u);
  EXPECT_EQ(c.circuitbreaker_requirement.exempt_services, nullptr);
  EXPECT_STREQ(c.version, TARVEX_VERSION);
  // The casts bring pointers of different types into one list and make the check a plain address
  // comparison.
  for (const void *p :
       {(const void *)c.service_name, (const void *)c.instance_name, (const void *)c.service_url,
        (const void *)c.version_suffix, (const void *)c.rsakey, (const void *)c.trust_publickeys,
        (const void *)c.source, (const void *)c.userdata}) {
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(c.sign_callback, nullptr);
  EXPECT_EQ(c.verify_callback, nullptr);
  EXPECT_EQ(c.rand_callback, nullptr);
  EXPECT_EQ(c.request_callback, nullptr);
  EXPECT_EQ(c.async_request_callback, nullptr);
  EXPECT_EQ(c.replay_store.record, nullptr);
  EXPECT_EQ(c.replay_store.async_record, nullptr);
  EXPECT_EQ(c.replay_store.userdata, nullptr);
}

// Sets every owned string, a custom bearer algorithm, an exempt list, callbacks and userdata.
tarvex_result configure_everything(tarvex_context *c, const char *algorithm = "PS256") {
  // Static because the context keeps this address after the function has returned.
  static int userdata;
  // The names, the array and the requirement structs below live only until this function returns.
  // The tests read the exempt list and the algorithm afterwards, so the context has to hold
  // copies.
  const char *exempt_names[] = {"trust", "customers"};
  tarvex_array exempt{const_cast<char **>(exempt_names), 2};
  tarvex_bearertoken_requirement bearer{algorithm, 0, 60};
  tarvex_circuitbreaker_requirement breaker{5, 3, 20, &exempt};
  tarvex_replay_store store{&record_fake, &async_record_fake, &userdata};
  tarvex_result rc = TARVEX_OK;
  // The braced list is evaluated from left to right before the loop body runs, so a failing step
  // does not keep the later ones from being applied.
  for (tarvex_result step : {
           tarvex_config(c, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.test/"),
           tarvex_config(c, TARVEX_CONFIG_SERVICE_NAME, "svc"),
           tarvex_config(c, TARVEX_CONFIG_INSTANCE_NAME, "i1"),
           tarvex_config(c, TARVEX_CONFIG_VERSION_SUFFIX, "host/1.0"),
           tarvex_config(c, TARVEX_CONFIG_RSAKEY, tarvex::test::kPublicKeyA),
           tarvex_config(c, TARVEX_CONFIG_TRUST_PUBLICKEYS, tarvex::test::kPublicKeyB),
           tarvex_config(c, TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT, &bearer),
           tarvex_config(c, TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT, &breaker),
           tarvex_config(c, TARVEX_CONFIG_SIGN_CALLBACK, &sign_fake),
           tarvex_config(c, TARVEX_CONFIG_VERIFY_CALLBACK, &verify_fake),
           tarvex_config(c, TARVEX_CONFIG_LOG_CALLBACK, &log_sink, TARVEX_LOG_WARNING, &userdata),
           tarvex_config(c, TARVEX_CONFIG_USERDATA, &userdata),
           tarvex_config(c, TARVEX_CONFIG_POLICY_LIFETIME, -1),
           tarvex_config(c, TARVEX_CONFIG_REPLAY_STORE, &store),
       }) {
    // Keeps the first failure; a later success or a second error does not replace it.
    if (rc == TARVEX_OK) rc = step;
  }
  return rc;
}

// Besides the initial settings, this covers null arguments: init reports an error, while reset and
// deinit return nothing and just have to survive the call.
TEST(Context, InitAppliesInitialSettings) {
  tarvex::Ptr<tarvex_context> context = make_context();
  ASSERT_NE(context, nullptr);
  expect_fresh(*context);
  EXPECT_EQ(tarvex_init(nullptr), TARVEX_ERR_BAD_ARGUMENT);
  tarvex_reset(nullptr);
  tarvex_deinit(nullptr);
}

TEST(Context, ResetMakesTheContextFreshAgain) {
  tarvex::Ptr<tarvex_context> context = make_context();
  ASSERT_EQ(configure_everything(context.get()), TARVEX_OK);
  tarvex_reset(context.get());
  expect_fresh(*context);
  // Starts with its own address, which is not null, so the null read back after the reset must
  // come from the call.
  void *userdata = &userdata;
  EXPECT_EQ(tarvex_userdata(context.get(), &userdata), TARVEX_OK);
  EXPECT_EQ(userdata, nullptr);
}

TEST(Context, SourceAndUserdata) {
  tarvex::Ptr<tarvex_context> context = make_context();
  // The context itself serves as the non-null start value; a context that is not a clone has no
  // source and must overwrite it with null.
  tarvex_context *source = context.get();
  ASSERT_EQ(tarvex_source(context.get(), &source), TARVEX_OK);
  EXPECT_EQ(source, nullptr);

  int marker = 0;
  ASSERT_EQ(tarvex_config(context.get(), TARVEX_CONFIG_USERDATA, &marker), TARVEX_OK);
  tarvex_context *first = nullptr;
  ASSERT_EQ(tarvex_clone(context.get(), &first), TARVEX_OK);
  // Held at once, because a failing ASSERT below leaves the test early and would otherwise leak
  // the clone. The holders are destroyed in reverse order, so each clone goes before the context
  // it names as its source.
  tarvex::Ptr<tarvex_context> first_clone(first);
  tarvex_context *second = nullptr;
  ASSERT_EQ(tarvex_clone(first, &second), TARVEX_OK);
  tarvex::Ptr<tarvex_context> second_clone(second);

  ASSERT_EQ(tarvex_source(first, &source), TARVEX_OK);
  EXPECT_EQ(source, context.get());
  ASSERT_EQ(tarvex_source(second, &source), TARVEX_OK);
  EXPECT_EQ(source, first) << "a clone of a clone names the first clone";
  void *userdata = nullptr;
  ASSERT_EQ(tarvex_userdata(second, &userdata), TARVEX_OK);
  // The address has passed through two clones unchanged: userdata is handed on as a pointer and
  // what it points to is not copied.
  EXPECT_EQ(userdata, &marker);

  EXPECT_EQ(tarvex_source(context.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_userdata(context.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_clone(context.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// Without a context the out-parameters were left holding whatever the caller had in them.
TEST(Context, NullContextEmptiesTheOutParameters) {
  // Only lends its address as a non-null value; the pointers made from it are compared and not
  // followed here.
  int marker = 0;
  tarvex_context *source = reinterpret_cast<tarvex_context *>(&marker);
  EXPECT_EQ(tarvex_source(nullptr, &source), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(source, nullptr);
  void *userdata = &marker;
  EXPECT_EQ(tarvex_userdata(nullptr, &userdata), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(userdata, nullptr);
  tarvex_context *copy = reinterpret_cast<tarvex_context *>(&marker);
  EXPECT_EQ(tarvex_clone(nullptr, &copy), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(copy, nullptr);
  char *key = reinterpret_cast<char *>(&marker);
  EXPECT_EQ(tarvex_read_config(nullptr, TARVEX_CONFIG_RSAKEY, &key), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(key, nullptr);
}

TEST(Context, CloneOwnsItsStringsAndOutlivesTheSource) {
  tarvex::Ptr<tarvex_context> context = make_context();
  ASSERT_EQ(configure_everything(context.get()), TARVEX_OK);
  tarvex_context *copy = nullptr;
  ASSERT_EQ(tarvex_clone(context.get(), &copy), TARVEX_OK);
  tarvex::Ptr<tarvex_context> clone(copy);

  // This reference is valid until the source is released near the end of the test; the checks
  // after that point read the clone alone.
  const tarvex_context &s = *context;
  // Every owned string is a copy of its own.
  const struct {
    const char *source_value, *clone_value, *name;
  } strings[] = {
      {s.service_url, copy->service_url, "service_url"},
      {s.service_name, copy->service_name, "service_name"},
      {s.instance_name, copy->instance_name, "instance_name"},
      {s.version_suffix, copy->version_suffix, "version_suffix"},
      {s.rsakey, copy->rsakey, "rsakey"},
      {s.trust_publickeys, copy->trust_publickeys, "trust_publickeys"},
      {s.bearertoken_requirement.algorithm, copy->bearertoken_requirement.algorithm, "algorithm"},
  };
  for (const auto &row : strings) {
    SCOPED_TRACE(row.name);
    // A null clone value would also pass the check for different addresses, so it is ruled out
    // first. Different addresses with equal text then show a real copy.
    ASSERT_NE(row.clone_value, nullptr);
    EXPECT_NE(row.clone_value, row.source_value);
    EXPECT_STREQ(row.clone_value, row.source_value);
  }
  const tarvex_array *exempt = copy->circuitbreaker_requirement.exempt_services;
  ASSERT_NE(exempt, nullptr);
  // The list object must be the clone's own as well, or releasing the source would take it away.
  EXPECT_NE(exempt, s.circuitbreaker_requirement.exempt_services);
  ASSERT_EQ(exempt->count, 2u);
  EXPECT_STREQ(exempt->items[0], "trust");
  EXPECT_STREQ(exempt->items[1], "customers");
  // Shared by value.
  EXPECT_EQ(copy->sign_callback, &sign_fake);
  EXPECT_EQ(copy->verify_callback, &verify_fake);
  EXPECT_EQ(copy->log_callback, &log_sink);
  EXPECT_EQ(copy->log_threshold, TARVEX_LOG_WARNING);
  EXPECT_EQ(copy->userdata, s.userdata);
  EXPECT_EQ(copy->replay_store.record, &record_fake);
  EXPECT_EQ(copy->replay_store.async_record, &async_record_fake);
  EXPECT_EQ(copy->replay_store.userdata, s.replay_store.userdata);
  EXPECT_EQ(copy->policy_lifetime, -1);
  // The bearer requirement was set as {algorithm, 0, 60} and the breaker as {5, 3, 20, list}.
  // These values differ from the initial 1 and 300 and from 0, 2 and 30, so a clone that fell back
  // to the initial settings would fail.
  EXPECT_EQ(copy->bearertoken_requirement.check_expiry, 0u);
  EXPECT_EQ(copy->bearertoken_requirement.clock_skew, 60u);
  EXPECT_EQ(copy->circuitbreaker_requirement.failure_threshold, 5u);
  EXPECT_EQ(copy->circuitbreaker_requirement.success_threshold, 3u);
  EXPECT_EQ(copy->circuitbreaker_requirement.open_seconds, 20u);
  // Compared while the source context is still alive; the link is a plain pointer and does not
  // keep the source alive.
  EXPECT_EQ(copy->source, context.get());

  context.reset();  // the clone keeps working on its own copies
  EXPECT_STREQ(copy->bearertoken_requirement.algorithm, "PS256");
  // The URL was configured with a trailing slash; the stored form has none.
  EXPECT_STREQ(copy->service_url, "https://[service].example.test");
  EXPECT_STREQ(copy->circuitbreaker_requirement.exempt_services->items[1], "customers");
}

// The name "rs256" ends up as the address of the shared constant, and so with its upper-case
// spelling. "PS256" in the test above takes the other path, where source and clone each own a
// copy.
TEST(Context, CloneKeepsTheConstantBearerAlgorithm) {
  tarvex::Ptr<tarvex_context> context = make_context();
  ASSERT_EQ(configure_everything(context.get(), "rs256"), TARVEX_OK);
  tarvex_context *copy = nullptr;
  ASSERT_EQ(tarvex_clone(context.get(), &copy), TARVEX_OK);
  tarvex::Ptr<tarvex_context> clone(copy);
  EXPECT_EQ(copy->bearertoken_requirement.algorithm, tarvex_rs256_name);
}

TEST(Context, InitAndCloneUnderAllocationFailures) {
  tarvex::test::alloc_sweep([] {
    // An address that must not survive the call: the holder below takes whatever the out-parameter
    // contains, so a failed init has to set it to null.
    tarvex_context *context = reinterpret_cast<tarvex_context *>(1);
    tarvex_result rc = tarvex_init(&context);
    tarvex::Ptr<tarvex_context> owned(context);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(context, nullptr);
    }
    return rc;
  });

  // Built and configured outside the second sweep, so the sweep exercises the allocations of the
  // clone and not those of the setup.
  tarvex::Ptr<tarvex_context> context = make_context();
  ASSERT_EQ(configure_everything(context.get()), TARVEX_OK);
  long count = tarvex::test::alloc_sweep([&] {
    tarvex_context *copy = reinterpret_cast<tarvex_context *>(1);
    tarvex_result rc = tarvex_clone(context.get(), &copy);
    tarvex::Ptr<tarvex_context> owned(copy);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(copy, nullptr);
    }
    return rc;
  });
  // The context and seven strings make eight, which leaves at least two for the exempt list.
  EXPECT_GE(count, 10) << "the context, seven strings and the exempt list";
}

}  // namespace
