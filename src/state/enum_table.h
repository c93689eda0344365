#pragma once
// Raw texts of enumerations: one table per enumeration, and the lookups they all share.
//
// An enumeration gets its table at namespace scope, where the lookups are used:
//   TEGU_RAW_VALUES(Message::MessageRole, {user, "user"}, {assistant, "assistant"}, ...);
// The table lists every case once, in declaration order; matching is exact and case-sensitive.

#include <QList>
#include <QString>
#include <optional>

namespace tegu {

template <typename E>
struct RawCase {
    E value;
    const char* raw; // UTF-8
};

template <typename E>
struct RawValues;

#define TEGU_RAW_VALUES(E, ...)                                                                                  \
    template <>                                                                                                  \
    struct RawValues<E> {                                                                                        \
        using enum E;                                                                                            \
        static constexpr RawCase<E> cases[] = {__VA_ARGS__};                                                     \
    }

template <typename E>
concept HasRawValues = requires { RawValues<E>::cases; };

// The raw text of a case.
template <HasRawValues E>
QString rawValueOf(E value)
{
    for (const auto& c : RawValues<E>::cases)
        if (c.value == value)
            return QString::fromUtf8(c.raw);
    return {};
}

// The case whose raw text is exactly raw; nothing for any other text.
template <HasRawValues E>
std::optional<E> caseOfRaw(const QString& raw)
{
    for (const auto& c : RawValues<E>::cases)
        if (raw == QString::fromUtf8(c.raw))
            return c.value;
    return std::nullopt;
}

// Every case, in table order.
template <HasRawValues E>
QList<E> casesOf()
{
    QList<E> out;
    for (const auto& c : RawValues<E>::cases)
        out.append(c.value);
    return out;
}

} // namespace tegu
