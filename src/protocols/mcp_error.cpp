#include "protocols/mcp_error.h"

#include "platform/peer_limits.h"

namespace tegu {

MCPError MCPError::tooLarge()
{
    return serverError(QStringLiteral("Message exceeds ") + peerMessageLimitText());
}

QString MCPError::errorDescription() const
{
    switch (kind) {
    case Kind::serverError:
        return QStringLiteral("服务器错误: ") + detail;
    case Kind::invalidURL:
        return QStringLiteral("无效的 MCP 服务地址");
    case Kind::noData:
        return QStringLiteral("未收到响应数据");
    case Kind::invalidResponse:
        return QStringLiteral("响应格式错误");
    case Kind::invalidToolDefinition:
        return QStringLiteral("工具定义格式错误");
    case Kind::noTools:
        return QStringLiteral("服务没有返回任何工具");
    case Kind::other:
        return detail;
    }
    return detail;
}

} // namespace tegu
