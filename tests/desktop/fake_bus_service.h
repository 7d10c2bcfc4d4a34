#pragma once
// A fake D-Bus service for tests: owns a well-known name on the session bus over a private
// connection and answers calls on an exported object from a thread and main context of its own,
// so the code under test can make blocking calls to it from any thread.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ky::testing {

class FakeBusService {
  public:
    // Answers a method call: must complete `invocation` (return a value or an error).
    using MethodHandler = std::function<void(const std::string& method, GVariant* parameters,
                                             GDBusMethodInvocation* invocation)>;
    // Returns a property's value (a floating or owned reference), or null for an unknown one.
    using PropertyHandler = std::function<GVariant*(const std::string& property)>;

    FakeBusService(std::string bus_name, std::string object_path, std::string introspection_xml,
                   MethodHandler on_call, PropertyHandler on_property = nullptr);
    ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // The service's own connection, usable from any thread for calls to other peers.
    GDBusConnection* connection() const { return connection_; }

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    GDBusConnection* connection_ = nullptr;
    std::jthread thread_;
};

}  // namespace ky::testing
