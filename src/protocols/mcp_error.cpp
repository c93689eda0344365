/*
 * Builds the errors whose text depends on a limit or a waiting time, and turns each kind of error
 * into the text shown to the user.
 */
#include "protocols/mcp_error.h"

#include "platform/peer_limits.h"

#include <QLocale>

namespace tegu {

MCPError MCPError::tooLarge()
{
    return serverError(QStringLiteral("Message exceeds ") + peerMessageLimitText());
}

MCPError MCPError::timedOut(Wait wait, int ms)
{
    // The shortest exact form is used, so 1500 ms reads as 1.5 and 5000 ms as 5.
    const QString seconds = QString::number(ms / 1000.0, 'g', QLocale::FloatingPointShortest);
    switch (wait) {
    case Wait::Silent:
        return other(QStringLiteral("请求超时：服务器 %1 秒内没有发送任何数据").arg(seconds));
    case Wait::Unfinished:
        return other(QStringLiteral("请求超时：服务器 %1 秒内没有答完").arg(seconds));
    case Wait::Unanswered:
        break;
    }
    // Unanswered leaves the switch and lands here.
    return other(QStringLiteral("请求超时：服务器 %1 秒内没有应答").arg(seconds));
}

QString MCPError::errorDescription() const
{
    switch (kind) {
    // The prefix is added when the text is shown; detail holds the bare text.
    case Kind::ServerError:
        return QStringLiteral("服务器错误: ") + detail;
    case Kind::InvalidURL:
        return QStringLiteral("无效的 MCP 服务地址");
    case Kind::NoData:
        return QStringLiteral("未收到响应数据");
    case Kind::InvalidResponse:
        return QStringLiteral("响应格式错误");
    case Kind::InvalidToolDefinition:
        return QStringLiteral("工具定义格式错误");
    case Kind::NoTools:
        return QStringLiteral("服务没有返回任何工具");
    case Kind::Other:
        return detail;
    }
    return detail;
}

} // namespace tegu
