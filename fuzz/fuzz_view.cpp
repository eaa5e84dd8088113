// Views: a query over a table given as CSV text and over a fixed table,
// through the query engine and the exported view handles.
#include <stdio.h>
#include <stdlib.h>

#include "fuzz_view_props.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string err = vfuzz::check_view(data, size);
    if (!err.empty()) {
        fprintf(stderr, "property failed: %s\n", err.c_str());
        abort();
    }
    return 0;
}
