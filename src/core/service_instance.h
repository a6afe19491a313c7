// The one object of a process-wide service. The application context owns the
// objects (OwnedService members, created in dependency order and destroyed in
// reverse); `instance()` reaches the object it owns from anywhere below it.
#pragma once

#include <functional>
#include <typeinfo>
#include <typeindex>
#include <utility>

namespace service_instance {
// Told of every service object made reachable (true) and withdrawn (false).
using Observer = std::function<void(std::type_index type, bool installed)>;
void setObserverForTesting(Observer observer);
void notify(std::type_index type, bool installed);
[[noreturn]] void missing(const char *typeName);
[[noreturn]] void duplicate(const char *typeName);
} // namespace service_instance

template <typename T>
class ServiceInstance {
public:
    // The owned object; using a service without an application context is a
    // programming error and ends the process with a message.
    static T &instance()
    {
        if (!s_object)
            service_instance::missing(typeid(T).name());
        return *s_object;
    }
    // The owned object, or nothing outside an application context.
    static T *find() { return s_object; }

private:
    template <typename>
    friend class OwnedService;
    static inline T *s_object = nullptr;
};

// Owns the object of one service and makes it the instance while it lives.
template <typename T>
class OwnedService {
public:
    template <typename... Args>
    explicit OwnedService(Args &&...args) : _object(std::forward<Args>(args)...)
    {
        if (ServiceInstance<T>::s_object)
            service_instance::duplicate(typeid(T).name());
        ServiceInstance<T>::s_object = &_object;
        service_instance::notify(typeid(T), true);
    }
    ~OwnedService()
    {
        // Withdrawn before it goes: nothing reaches a half-destroyed service.
        service_instance::notify(typeid(T), false);
        ServiceInstance<T>::s_object = nullptr;
    }
    OwnedService(const OwnedService &) = delete;
    OwnedService &operator=(const OwnedService &) = delete;

    T &operator*() { return _object; }
    T *operator->() { return &_object; }
    T *get() { return &_object; }

private:
    T _object;
};
