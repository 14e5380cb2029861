#pragma once
// A real Secret Service for tests: a private session bus (dbus-run-session) with gnome-keyring-daemon
// unlocked on it, its keyrings in a temporary folder, so a test never touches the user's own keyring.
// Everything it started is one process group, ended as a group.
//
//   fakes::SecretServiceBus bus;
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);   // or pass it to a child
#include <string>

namespace kestrune::fakes {

class SecretServiceBus {
 public:
  SecretServiceBus();
  ~SecretServiceBus();
  SecretServiceBus(const SecretServiceBus&) = delete;
  SecretServiceBus& operator=(const SecretServiceBus&) = delete;

  // The bus address; empty when the bus or the keyring could not be started.
  const std::string& address() const { return address_; }
  // Why it could not be started.
  const std::string& failure() const { return failure_; }

 private:
  std::string dir_;
  std::string address_;
  std::string failure_;
  int pid_ = -1;
};

// An address where no bus listens: a test that wants no Secret Service at all.
std::string no_bus_address();

}  // namespace kestrune::fakes
