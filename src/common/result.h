#pragma once
// Result<T, E>: what a function that can fail returns instead of an int status with
// out-parameters: the value, or the error that says why there is none. Shaped like C++23's
// std::expected (has_value, value, error, value_or, operator*, operator->), which the compilers
// this project builds with do not offer in C++20; a later switch is a rename.
//
//     Result<UniqueFd, ConnectFailure> connect(...);
//     if (auto s = connect(...)) use(*s); else report(s.error());
//     return Unexpected(ConnectFailure::Peer);   // the error side
//
// Result<void, E> holds nothing on success. Reading the value of a failed result (or the error
// of a successful one) is a programming error: it aborts in every build, never reads garbage.

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnix {

// The error side of a Result, as std::unexpected.
template <class E>
class Unexpected {
public:
    constexpr explicit Unexpected(E error) : error_(std::move(error)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

namespace result_detail {
[[noreturn]] inline void misuse() { std::abort(); }
}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // A default-made Result holds a default-made value (as std::expected).
    constexpr Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
        !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)constexpr Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr Result(const Unexpected<G>& failure) : state_(std::in_place_index<1>, failure.error()) {}
    template <class G>
    requires std::is_constructible_v<E, G&&>
    constexpr Result(Unexpected<G>&& failure) : state_(std::in_place_index<1>, std::move(failure).error()) {}
    template <class... Args>
    constexpr explicit Result(std::in_place_t, Args&&... args)
        : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return state_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() & { return checkedValue(*this); }
    constexpr const T& value() const& { return checkedValue(*this); }
    constexpr T&& value() && { return std::move(checkedValue(*this)); }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    constexpr const E& error() const& {
        if (has_value()) result_detail::misuse();
        return std::get<1>(state_);
    }
    constexpr E& error() & {
        if (has_value()) result_detail::misuse();
        return std::get<1>(state_);
    }
    constexpr E&& error() && {
        if (has_value()) result_detail::misuse();
        return std::get<1>(std::move(state_));
    }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::get<0>(std::move(state_)) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    template <class Self>
    static constexpr auto& checkedValue(Self& self) {
        if (!self.has_value()) result_detail::misuse();
        return std::get<0>(self.state_);
    }

    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr Result() noexcept = default;
    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr Result(const Unexpected<G>& failure) : failed_(true), error_(failure.error()) {}
    template <class G>
    requires std::is_constructible_v<E, G&&>
    constexpr Result(Unexpected<G>&& failure) : failed_(true), error_(std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return !failed_; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const {
        if (failed_) result_detail::misuse();
    }
    constexpr const E& error() const& {
        if (!failed_) result_detail::misuse();
        return error_;
    }
    constexpr E&& error() && {
        if (!failed_) result_detail::misuse();
        return std::move(error_);
    }

private:
    bool failed_ = false;
    E error_{};
};

}  // namespace tarnix
