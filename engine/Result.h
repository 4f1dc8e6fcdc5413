#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace kestrune {

// Why something failed: a reason of the failing part's own kind (TCopyFailure for a copy, say),
// and the errno the system gave, 0 where it gave none. TFailure<void> is the errno alone, for a
// call whose only way to fail is the system's.
template <typename TReason = void>
struct TFailure {
    TReason reason;
    int error = 0;
};

template <>
struct TFailure<void> {
    int error = 0;
};

// A failure on its way into a TResult, as std::unexpected is for std::expected.
template <typename E>
class TUnexpected {
  public:
    explicit TUnexpected(E failure) : failure_(std::move(failure)) {}
    E& error() { return failure_; }

  private:
    E failure_;
};

// A failure of a call to the system: the errno alone.
inline TUnexpected<TFailure<>> Errno(int error) {
    return TUnexpected(TFailure<>{error});
}

// A failure with a reason of its own, and the errno where there is one.
template <typename TReason>
TUnexpected<TFailure<TReason>> Failure(TReason reason, int error = 0) {
    return TUnexpected(TFailure<TReason>{reason, error});
}

// What a call that fails in one way or succeeds hands back: its value, or why it failed. The
// engine's and the command line's one shape of "it failed" where a single failure ends the call;
// where a call reports many failures (the walk's, the export's), an outcome lists them instead.
// Its members are those of std::expected<T, TFailure<TReason>>, which can stand in for it once
// the compiler has one: has_value, operator bool, *, ->, value, value_or, error.
template <typename T, typename TReason = void>
class [[nodiscard]] TResult {
  public:
    using value_type = T;
    using error_type = TFailure<TReason>;

    // Not explicit: a value or a failure is a result, as with std::expected.
    TResult(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    TResult(TUnexpected<error_type> failure)
        : held_(std::in_place_index<1>, std::move(failure.error())) {}

    bool has_value() const { return held_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // The value; only where there is one.
    T& value() & {
        assert(has_value());
        return std::get<0>(held_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(held_);
    }
    T&& value() && { return std::move(value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(value()); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& otherwise) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(otherwise));
    }

    // Why it failed; only where it did.
    const error_type& error() const {
        assert(!has_value());
        return std::get<1>(held_);
    }

  private:
    std::variant<T, error_type> held_;
};

// A result without a value: success, or why it failed.
template <typename TReason>
class [[nodiscard]] TResult<void, TReason> {
  public:
    using value_type = void;
    using error_type = TFailure<TReason>;

    TResult() = default;
    TResult(TUnexpected<error_type> failure) : failure_(std::move(failure.error())), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }

    const error_type& error() const {
        assert(!ok_);
        return failure_;
    }

  private:
    error_type failure_{};
    bool ok_ = true;
};

// The errno of a result: 0 when it holds a value.
template <typename T, typename TReason>
int ErrorOf(const TResult<T, TReason>& result) {
    return result ? 0 : result.error().error;
}

}  // namespace kestrune
