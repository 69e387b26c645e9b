#include "credential_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "gobject_ptr.h"

namespace tavrel {

using shell::GErrorPtr;
namespace {

const SecretSchema* device_secret_schema() {
  static const SecretSchema schema = {"kr.brinsek.tavrel.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct SecretFree {
  void operator()(gchar* s) const { secret_password_free(s); }
};
using SecretPtr = std::unique_ptr<gchar, SecretFree>;

// Owns the callback across the asynchronous call.
using DonePtr = std::unique_ptr<DeviceSecretStore::Done>;

gpointer hold(DeviceSecretStore::Done done) {
  return std::make_unique<DeviceSecretStore::Done>(std::move(done)).release();
}

SecretOutcome failure(GErrorPtr& error) {
  return {.ok = false, .secret = {}, .error = error->message};
}

// Answers an operation whose only outcome is success or the store's error.
template <gboolean (*Finish)(GAsyncResult*, GError**)>
void on_finished(GObject*, GAsyncResult* result, gpointer data) {
  DonePtr done(static_cast<DeviceSecretStore::Done*>(data));
  GError* raw = nullptr;
  Finish(result, &raw);
  GErrorPtr error(raw);
  (*done)(error ? failure(error) : SecretOutcome{});
}

}  // namespace

void SecretServiceStore::get(Done done) {
  secret_password_lookup(
      device_secret_schema(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        DonePtr done(static_cast<Done*>(data));
        GError* raw = nullptr;
        SecretPtr secret(secret_password_lookup_finish(result, &raw));
        GErrorPtr error(raw);
        if (error) return (*done)(failure(error));
        SecretOutcome outcome;
        if (secret) outcome.secret = std::string(secret.get());
        (*done)(std::move(outcome));
      },
      hold(std::move(done)), "service", service_.c_str(), "account", account_.c_str(), nullptr);
}

void SecretServiceStore::set(const std::string& value, Done done) {
  const std::string label = service_ + " " + account_;
  secret_password_store(device_secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                        value.c_str(), nullptr, on_finished<secret_password_store_finish>,
                        hold(std::move(done)), "service", service_.c_str(), "account",
                        account_.c_str(), nullptr);
}

void SecretServiceStore::clear(Done done) {
  // Clearing reports FALSE without an error when there was nothing to delete: still cleared.
  secret_password_clear(device_secret_schema(), nullptr, on_finished<secret_password_clear_finish>,
                        hold(std::move(done)), "service", service_.c_str(), "account",
                        account_.c_str(), nullptr);
}

DeviceSecretStore& device_secret_store() {
  static std::once_flag once;
  static std::unique_ptr<SecretServiceStore> store;
  std::call_once(
      once, [] { store = std::make_unique<SecretServiceStore>("Tavrel", "vault-device-secret"); });
  return *store;
}

}  // namespace tavrel
