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
