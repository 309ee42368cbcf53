/*
 * Looks up an endpoint number by scanning the profile table for a row whose name and data flow
 * both match.
 */
#include "panel/shell/shared_name_tables.h"

#include <string_view>

int32_t ProfileEndpointType(const char16_t* name, const char16_t* dataFlow) {
    if (name == nullptr || dataFlow == nullptr)
        return -1;
    for (const ProfileEndpointRow& row : ProfileEndpointTable)
        if (std::u16string_view(row.name) == name && std::u16string_view(row.dataFlow) == dataFlow)
            return row.endpointType;
    return -1;
}
