#pragma once
// Managed states: each is created once at start-up, registered by type, and looked up by type
// from commands. A second registration of one type is a programming error.
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/panic.h"

namespace k4 {

class TypedRegistry {
public:
    template <class T>
    void add(std::shared_ptr<T> value, std::string name) {
        auto key = std::type_index(typeid(T));
        if (items_.contains(key)) panic("managed state registered twice: " + name);
        items_.emplace(key, std::shared_ptr<void>(value));
        order_.push_back(std::move(name));
    }
    template <class T>
    std::shared_ptr<T> get() const {
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    const std::vector<std::string>& order() const { return order_; }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
    std::vector<std::string> order_;
};

}  // namespace k4
