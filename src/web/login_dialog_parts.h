#pragma once
// The pieces the login dialogs share: the title of the header row and its close button.

#include <QFont>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <functional>

namespace tegu::login_dialog {

// The header's title: 14-point medium text in the secondary colour, shown as plain text.
inline QLabel* makeTitle(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The header's close button ("取消"): it runs `cancel`.
inline QToolButton* makeCancelButton(const QString& objectName, QWidget* parent, std::function<void()> cancel)
{
    auto* close = new QToolButton(parent);
    close->setObjectName(objectName);
    close->setIcon(parent->style()->standardIcon(QStyle::SP_DialogCloseButton));
    close->setAutoRaise(true);
    close->setToolTip(QStringLiteral("取消"));
    QObject::connect(close, &QToolButton::clicked, parent, [cancel = std::move(cancel)] { cancel(); });
    return close;
}

} // namespace tegu::login_dialog
