#pragma once

// The device secret's store on this desktop: the Secret Service.

#include <string>

#include "../lib/commands.h"

namespace tavrel {

// The device secret on the Secret Service (libsecret): one password item with the attributes
// service and account. Calls are asynchronous, so a keyring that asks to be unlocked never
// freezes the windows; answers arrive on the thread-default main context. A keyring that stays
// locked (the prompt dismissed or impossible) fails every operation: it never reads as "no
// secret", and clearing never reports success while the entry is still there.
class SecretServiceStore final : public DeviceSecretStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  void get(Done done) override;
  void set(const std::string& value, Done done) override;
  void clear(Done done) override;

 private:
  std::string service_;
  std::string account_;
};

// The process's store for service "Tavrel", account "vault-device-secret", made at first use.
DeviceSecretStore& device_secret_store();

}  // namespace tavrel
