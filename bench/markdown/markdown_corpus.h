/*
 * Builds Markdown text from a fixed stock of sentences and block templates, picked by a seeded
 * generator, so a given seed and size give the same text on each run of a build. corpus() is the
 * cached entry point: it makes a text through makeAnswer() the first time a size is asked for and
 * hands out the stored copy afterwards. Sizes count UTF-8 bytes, and are lower bounds, because
 * whole blocks are appended until the target is reached.
 */
#pragma once
// Realistic answers for the Markdown benchmarks: Chinese and English prose with inline
// markup, headings, lists, code, tables and quotes.

#include <QByteArray>
#include <map>
#include <random>

namespace tegu::bench {

// A realistic answer: Chinese and English prose with inline markup, headings, lists,
// code, a table and a quote, about `bytes` long.
inline QByteArray makeAnswer(qsizetype bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    const char* zh[] = {"这个函数会先检查输入是否为空，然后再进行处理。", "我们可以使用缓存来减少重复计算的开销。",
                        "需要注意的是，网络请求可能会失败，所以要做好重试。", "下面给出一个完整的示例，供你参考。",
                        "总的来说，这种方法在大多数情况下都足够快。", "如果数据量很大，建议分批处理。"};
    const char* en[] = {"The parser walks the text once and keeps no state between calls.",
                        "Use a thread pool for work that takes longer than a millisecond.",
                        "Each request carries its own identifier so that late answers can be ignored.",
                        "This keeps memory usage flat even for very long conversations.",
                        "See the documentation for the full list of options."};
    // Takes the array by reference, since sizeof must see the whole array to count its entries: a
    // draw of 13 gives zh[1] of six and en[3] of five.
    const auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
    QByteArray out;
    int section = 0;
    while (out.size() < bytes) {
        switch (rng() % 9) {
        case 0:
            ++section;
            out += "## 第" + QByteArray::number(section) + "部分 Section " + QByteArray::number(section) + "\n\n";
            break;
        // Three of the nine draws land here, so prose is three times as likely as any other block.
        case 1:
        case 2:
        case 3:
            out += QByteArray(pick(zh)) + " " + pick(en) + " 使用 `std::vector` 和 **关键步骤** 时，请参考 [文档](https://example.com/docs/" +
                   QByteArray::number(int(rng() % 100)) + ")。" + pick(zh) + "\n\n";
            break;
        case 4:
            for (int i = 0; i < 4; ++i)
                out += "- " + QByteArray(pick(en)) + " **" + pick(zh) + "**\n";
            out += "\n";
            break;
        case 5:
            for (int i = 1; i <= 3; ++i)
                out += QByteArray::number(i) + ". " + pick(zh) + " `step_" + QByteArray::number(i) + "()`\n";
            out += "\n";
            break;
        case 6:
            out += "```cpp\n#include <vector>\nint main() {\n    std::vector<int> v{1, 2, 3};\n    // 计算总和\n"
                   "    int sum = 0;\n    for (int x : v) sum += x;\n    return sum;\n}\n```\n\n";
            break;
        case 7:
            out += "| 名称 | Type | 说明 |\n|---|:-:|---|\n| id | `int` | 唯一标识 |\n| name | string | **用户名** |\n"
                   "| created | date | 创建时间 |\n\n";
            break;
        case 8:
            out += "> " + QByteArray(pick(zh)) + " " + pick(en) + "\n\n";
            break;
        }
    }
    return out;
}

// The reference stays valid while other sizes are added, as std::map doesn't move its elements.
inline const QByteArray& corpus(qsizetype bytes)
{
    static std::map<qsizetype, QByteArray> cache;
    auto it = cache.find(bytes);
    if (it != cache.end())
        return it->second;
    QByteArray text;
    if (bytes <= 20 * 1024) {
        text = makeAnswer(bytes, 7);
    } else {
        // Concatenations of distinct realistic answers of 1 to 20 KB.
        unsigned seed = 1;
        // Seed 1 asks for 1024 + 7919 = 8943 bytes, seed 3 for 1024 + 23757 % 19456 = 5325. The
        // comma raises the seed only after the append has used it.
        while (text.size() < bytes)
            text += makeAnswer(1024 + (seed * 7919) % (19 * 1024), seed) + "\n", ++seed;
    }
    return cache.emplace(bytes, std::move(text)).first->second;
}

} // namespace tegu::bench
