// The device-secret commands in the real host while the keyring is locked and cannot be
// unlocked: every one must fail, and the stored secret must stay as it was. Runs through
// without_prompter.sh, which gives it a keyring of its own whose unlock prompt always fails.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "probe_host.h"
#include "shell/credential_store.h"
#include "shell/gobject_ptr.h"

namespace tavrel {
namespace {

using nlohmann::json;
using shell::GErrorPtr;
using shell::GObjectPtr;
using namespace std::chrono_literals;

// The Secret Service D-Bus names that every helper below addresses.
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

// Lets unique_ptr release a GVariant; a null reply from a failed call is skipped.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A synchronous call with a 30-second timeout. A D-Bus error fails the test but the function still
// returns, with a null reply, so callers check the reply before reading it.
VariantPtr call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kSecrets, kServicePath, interface, method, args,
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                                               &raw));
  GErrorPtr error(raw);
  EXPECT_FALSE(error) << method << ": " << (error ? error->message : "");
  return reply;
}

std::string default_collection(GDBusConnection* bus) {
  // The "default" alias resolves to the object path of the default collection; an empty result
  // means there was no reply.
  VariantPtr reply = call(bus, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"));
  const gchar* path = nullptr;
  // "&o" borrows the path from the reply. It is copied into the returned string while the reply is
  // still alive.
  if (reply) g_variant_get(reply.get(), "(&o)", &path);
  return path ? path : "";
}

void lock(GDBusConnection* bus, const std::string& collection) {
  const gchar* paths[] = {collection.c_str(), nullptr};
  call(bus, kServiceInterface, "Lock", g_variant_new("(^ao)", paths));
}

// Unlocks with the keyring's password, without a prompt (gnome-keyring's own interface).
void unlock_with_password(GDBusConnection* bus, const std::string& collection) {
  // A "plain" session sends the secret unencrypted, so no key exchange is needed.
  VariantPtr opened = call(bus, kServiceInterface, "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")));
  ASSERT_TRUE(opened);
  const gchar* session = nullptr;
  g_variant_get(opened.get(), "(v&o)", nullptr, &session);
  const std::string password = std::getenv("TAVREL_KEYRING_PASSWORD");
  // The secret tuple is the session path, empty parameters, the password bytes and a content type,
  // wrapped with the collection path as the method's argument.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
       g_variant_new("(o@(oayays))", collection.c_str(), secret));
}

// Pumps the default main context without blocking, with 1 ms sleeps, until the store's callback
// has set an outcome or 60 seconds pass.
SecretOutcome run(const std::function<void(DeviceSecretStore::Done)>& op) {
  std::optional<SecretOutcome> outcome;
  op([&](SecretOutcome o) { outcome = std::move(o); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!outcome && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(outcome) << "the keyring did not answer";
  // On a timeout the caller gets a failed outcome whose error text is "no answer", so the checks
  // that follow still run.
  return outcome.value_or(SecretOutcome{false, {}, "no answer"});
}

TEST(LockedKeyring, EveryDeviceSecretCommandFailsAndNothingIsReplaced) {
  // Without the password variable and a display, the keyring set-up this check relies on is
  // absent.
  if (!std::getenv("TAVREL_KEYRING_PASSWORD") || !std::getenv("DISPLAY")) {
    GTEST_SKIP() << "needs without_prompter.sh inside scripts/session.sh";
  }
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  ASSERT_TRUE(bus) << error->message;

  DeviceSecretStore& store = device_secret_store();
  // A known secret is stored while the keyring is unlocked, so the end can prove that it survived
  // the failed commands.
  ASSERT_TRUE(run([&](auto done) { store.set("the-original-secret", done); }).ok);
  const std::string collection = default_collection(bus.get());
  ASSERT_FALSE(collection.empty());
  lock(bus.get(), collection);

  // Unary + turns each capture-less lambda into a function pointer, so the braced list has a
  // single element type to deduce.
  for (auto op : {+[](DeviceSecretStore&s, DeviceSecretStore::Done d) { s.get(d); },
                  +[](DeviceSecretStore&s, DeviceSecretStore::Done d) { s.set("other", d); },
                  +[](DeviceSecretStore&s, DeviceSecretStore::Done d) { s.clear(d); }}) {
    SecretOutcome outcome = run([&](auto done) { op(store, done); });
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.error.empty());
  }

  // The same commands are sent through the host program. Its "locked" report must hold four
  // answers, each not ok and each with a non-empty error.
  testing::ProbeHost host(json{{"scenario", "locked-keyring"}});
  const std::optional<json> report = host.report_with("locked");
  ASSERT_TRUE(report) << host.output();
  const json& answers = (*report)["locked"];
  ASSERT_EQ(answers.size(), 4u) << answers.dump();
  for (const json& answer : answers) {
    EXPECT_FALSE(answer["ok"]) << answers.dump();
    EXPECT_NE(answer["error"], "") << answers.dump();
  }

  // The unlock uses the password instead of the prompt, which always fails here. Reading the
  // secret back proves that neither the set nor the clear replaced it.
  unlock_with_password(bus.get(), collection);
  SecretOutcome kept = run([&](auto done) { store.get(done); });
  ASSERT_TRUE(kept.ok) << kept.error;
  EXPECT_EQ(kept.secret, "the-original-secret");
}

}  // namespace
}  // namespace tavrel
