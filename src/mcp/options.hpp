#pragma once
// The server's command line as data: its help text and the manual page
// vantorel-mcp(1) are both generated from this table (main() parses it).
#include <array>
#include <string>
#include <string_view>

namespace vantorel::mcp {

struct CommandLineFlag {
  std::string_view name;          ///< "--timeout"
  std::string_view value;         ///< placeholder: "SECONDS"; empty for a switch
  std::string_view usage;
  std::string_view defaultValue;  ///< empty when there is none
};

inline constexpr std::array kCommandLineFlags{
    CommandLineFlag{"--allow-dir", "DIR",
                    "工具可以读取此目录下的本地文件（可重复；客户端提供的 roots 同样允许；两者都没有时不读取任何本地文件；凭据目录永远不可读）",
                    ""},
    CommandLineFlag{"--cli", "PATH", "要运行的 vantorel-cli", "与 vantorel-mcp 同目录"},
    CommandLineFlag{"--read-only", "", "只提供只读的工具", ""},
    CommandLineFlag{"--timeout", "SECONDS", "单次调用的时间上限", "3600"},
    CommandLineFlag{"--page-size", "N", "tools/list 每页的工具数", "100"},
    CommandLineFlag{"--max-running", "N", "同时运行的命令数（更多的调用排队等待，队列长 64）", "16"},
    CommandLineFlag{"--progress-interval-ms", "N", "带 progressToken 的调用至少每隔这么久收到一次进度", "4000"},
};

/// What the program is, one line: the help's description.
inline constexpr std::string_view kDescription =
    "以 MCP（Model Context Protocol）服务器的形式通过标准输入输出提供 vantorel-cli 的全部命令。";

/// The text of --help (and of a usage error, after the error).
std::string usageText();

}  // namespace vantorel::mcp
