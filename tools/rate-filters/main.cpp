// rate-filter-design: writes the rate converter's filter tables to standard output.
#include <iostream>

#include "tools/rate-filters/rate_filter_design.h"

int main() {
    rate_filters::WriteTables(std::cout);
    return std::cout.good() ? 0 : 1;
}
