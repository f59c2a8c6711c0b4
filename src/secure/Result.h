#pragma once
// A value or the error that prevented it. Failures of the secure channel
// travel as these instead of exceptions.

#include <cassert>
#include <concepts>
#include <utility>
#include <variant>

namespace quorvel {

template <class T, class E>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Anything an E can be made from (a failure code of a narrower kind, say).
    template <class U>
        requires std::constructible_from<E, U> && (!std::constructible_from<T, U>)
    Result(U&& error) : state_(std::in_place_index<1>, E(std::forward<U>(error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return *checked(); }
    const T& value() const& { return *checked(); }
    T&& value() && { return std::move(*checked()); }

    const E& error() const {
        assert(!ok());
        return *std::get_if<1>(&state_);
    }

private:
    T* checked() {
        assert(ok());
        return std::get_if<0>(&state_);
    }
    const T* checked() const {
        assert(ok());
        return std::get_if<0>(&state_);
    }

    std::variant<T, E> state_;
};

}  // namespace quorvel
