#pragma once
// Memories, memory libraries, quick phrases and captured website logins.

#include "platform/result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QString>
#include <QUuid>
#include <optional>

namespace tegu {

struct Memory {
    // The largest JSON text one stored memory holds (its text and its embedding): a longer one
    // is set aside at the next start, so none is ever stored.
    static constexpr qint64 kMaxStoredBytes = qint64(8) << 20;

    QUuid id;
    QString content;
    bool isGlobal = false;
    std::optional<QUuid> libraryId;
    std::optional<QList<double>> embedding; // empty list and absent are different
    std::optional<QUuid> embeddingModelId;
    std::optional<QString> embeddingError;
    QDateTime createdAt;
    QDateTime updatedAt;

    static Result<Memory, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const Memory&) const = default;
};

struct MemoryLibrary {
    QUuid id;
    QString name;
    QList<QUuid> memoryIds; // a list: order and duplicates are kept
    bool isDefaultEnabled = false;

    static Result<MemoryLibrary, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const MemoryLibrary&) const = default;
};

struct QuickPhrase {
    QUuid id;
    QString title;
    QString value;
    QDateTime createdAt;
    QDateTime updatedAt;

    static Result<QuickPhrase, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const QuickPhrase&) const = default;
};

struct WebsiteConnection {
    // The stored form of one cookie; nothing else of a cookie survives a save.
    struct CodableCookie {
        QString name;
        QString value;
        QString domain;
        QString path;
        std::optional<QDateTime> expiresDate; // absent for a session cookie
        bool isSecure = false;
        bool isHTTPOnly = false;

        static CodableCookie fromHTTPCookie(const QNetworkCookie& cookie);
        // Nothing when the cookie cannot be built: no name, no domain (no address is
        // given, so the domain alone places it), or a name or value that would break
        // the Cookie header.
        std::optional<QNetworkCookie> toHTTPCookie() const;

        static Result<CodableCookie, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;

        bool operator==(const CodableCookie&) const = default;
    };

    QUuid id;
    QString domain;
    QList<QNetworkCookie> cookies; // secret: never log values
    QMap<QString, QString> localStorage;
    bool isConnected = false;
    std::optional<QDateTime> lastConnectionTime;
    QDateTime createdAt;

    // Stored cookies that cannot be rebuilt are dropped silently.
    static Result<WebsiteConnection, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const WebsiteConnection&) const = default;
};

} // namespace tegu
