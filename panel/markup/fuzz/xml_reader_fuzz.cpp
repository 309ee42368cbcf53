// Feeds arbitrary bytes to the XML reader and walks whatever it accepted, the way its consumers do.
#include <cstddef>
#include <cstdint>

#include "panel/markup/xml_reader.h"

namespace {

// Reading the first character of each string touches its memory; index 0 ends a chain of siblings.
size_t Walk(const CXmlReader& reader, uint32_t index, int depth) {
    size_t sum = 0;
    for (uint32_t child = reader.GetRecord(index).firstChild; child != 0;
         child = reader.GetRecord(child).nextSibling) {
        XmlAttributeList list(&reader, child);
        list.Read();
        for (int i = 0; i < list.count; ++i)
            sum += list.GetName(i)[0] + list.GetValue(i)[0];
        sum += reader.GetName(child)[0] + reader.GetContent(child)[0];
        // The limit keeps deeply nested input from using up the stack: elements beyond it are not
        // entered, but their siblings are still visited.
        if (depth < 1000)
            sum += Walk(reader, child, depth + 1);
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CXmlReader reader;
    if (reader.LoadFromUtf8(data, size) && reader.GetRoot() != 0) {
        XmlAttributeList list(&reader, 1);
        list.Read();
        // The volatile sink keeps the compiler from dropping the walk as unused work.
        volatile size_t sink = Walk(reader, 1, 0) + static_cast<size_t>(list.count);
        (void)sink;
    }
    return 0;
}
