// config_same.h - field-by-field equality of configuration records for the fuzz targets, walking the
// record's schema, so a field the file reads and writes is compared without being named here.
#pragma once

#include <type_traits>

#include "config/config.h"
#include "config/schema.h"

namespace rkfuzz {

template <class T>
bool same(const T& a, const T& b) {
    namespace s = rk::schema;
    if constexpr (s::IsRecord<T>) {
        // Stops at the first field that differs.
        return !s::anyField<T>([&](const auto& f) { return !same(a.*f.member, b.*f.member); });
    } else if constexpr (s::IsList<T>) {
        if (a.has_value() != b.has_value()) return false;
        if (!a) return true;
        if (a->size() != b->size()) return false;
        for (size_t i = 0; i < a->size(); ++i)
            if (!same((*a)[i], (*b)[i])) return false;
        return true;
    } else {
        return a == b;
    }
}

}  // namespace rkfuzz
