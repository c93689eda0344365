#pragma once
// Result<T, E>: a value or an error, carried through completion callbacks.

#include <QString>
#include <utility>
#include <variant>

namespace tegu {

// An error object where the system uses a domain, a code and a text.
struct ErrorInfo {
    QString domain;
    int code = 0;
    QString text;
    bool operator==(const ErrorInfo&) const = default;
};

template <typename E>
struct Err {
    E error;
};
template <typename E>
Err<std::decay_t<E>> makeErr(E&& e) { return {std::forward<E>(e)}; }

template <typename T, typename E>
class Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Err<E> err) : m_v(std::in_place_index<1>, std::move(err.error)) {}

    static Result ok(T value) { return Result(std::move(value)); }
    static Result err(E error) { return Result(Err<E>{std::move(error)}); }

    bool isOk() const { return m_v.index() == 0; }
    bool isErr() const { return m_v.index() == 1; }
    explicit operator bool() const { return isOk(); }

    const T& value() const& { return std::get<0>(m_v); }
    T& value() & { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    const E& error() const& { return std::get<1>(m_v); }
    E& error() & { return std::get<1>(m_v); }

    T valueOr(T fallback) const { return isOk() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_v;
};

// Result of an operation that gives no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};
template <typename E>
using VoidResult = Result<Unit, E>;

} // namespace tegu
