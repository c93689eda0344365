/*
 * Turns a chat model's description into the symbol-and-text badges of its row, first as typed
 * values, then as maps for QML. Nothing is stored between calls.
 */
#include "views/catalogues/model_row.h"

#include <QVariantMap>

namespace tegu {

QList<ModelRow::Badge> ModelRow::badges(const ChatModelInfo& model)
{
    QList<Badge> out;
    if (model.supports.contains(QStringLiteral("text")))
        out.append({QStringLiteral("text.alignleft"), QStringLiteral("文本")});
    if (model.supports.contains(QStringLiteral("image")))
        out.append({QStringLiteral("photo"), QStringLiteral("图片")});
    if (model.contextLength)
        out.append({QStringLiteral("doc.text"), formatContextLength(*model.contextLength)});
    // An absent value counts as no, here and for reasoning below: only an explicit true earns the
    // badge.
    if (model.tool_call.value_or(false))
        out.append({QStringLiteral("wrench.fill"), QStringLiteral("工具")});
    if (model.reasoning.value_or(false))
        out.append({QStringLiteral("lightbulb"), QStringLiteral("思考")});
    return out;
}

QVariantList ModelRow::badgeList(const ChatModelInfo& model)
{
    QVariantList out;
    for (const Badge& b : badges(model))
        out.append(QVariantMap{{QStringLiteral("symbol"), b.symbol}, {QStringLiteral("text"), b.text}});
    return out;
}

QString ModelRow::formatContextLength(qint64 length)
{
    // Integer division drops the rest, so 1999999 gives "1M". Just below the limit the 1024 rule
    // applies: 999999 / 1024 gives "976K".
    if (length >= 1'000'000)
        return QString::number(length / 1'000'000) + QLatin1Char('M');
    if (length < 1024)
        return QString::number(length);
    return QString::number(length / 1024) + QLatin1Char('K');
}

} // namespace tegu
