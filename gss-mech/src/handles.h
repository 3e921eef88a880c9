#pragma once
// The handles a caller holds (contexts, credentials, names) and the objects behind them. A handle
// is a number the library gave out, never the object's address: one that was released, made
// up, or of another kind is found in no table and refused, and a number is never given out twice.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace varn::gss {

template <typename T>
class HandleTable {
  public:
    // Each kind of handle keeps its own residue, so that a name passed as a context is unknown
    // there however the numbers run.
    explicit HandleTable(std::uintptr_t kind) : kind_(kind) {}

    std::uintptr_t add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> hold(lock_);
        std::uintptr_t handle = (++next_ << 4) | kind_;
        objects_.emplace(handle, std::move(object));
        return handle;
    }
    std::shared_ptr<T> find(std::uintptr_t handle) const {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }
    // The object, which lives on while a call that found it still holds it.
    std::shared_ptr<T> remove(std::uintptr_t handle) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

  private:
    mutable std::mutex lock_;
    std::uintptr_t kind_;
    std::uintptr_t next_ = 0x100;
    std::unordered_map<std::uintptr_t, std::shared_ptr<T>> objects_;
};

template <typename Handle>
std::uintptr_t handle_number(Handle h) {
    return reinterpret_cast<std::uintptr_t>(h);
}
template <typename Handle>
Handle to_handle(std::uintptr_t n) {
    return reinterpret_cast<Handle>(n);
}

}  // namespace varn::gss
