# The program's file name and version come from the identity file, like every other name of
# the product.
file(READ "${CMAKE_CURRENT_LIST_DIR}/../product.json" ORTHAVEL_PRODUCT_JSON)
string(JSON ORTHAVEL_EXE GET "${ORTHAVEL_PRODUCT_JSON}" exe)
string(JSON ORTHAVEL_VERSION GET "${ORTHAVEL_PRODUCT_JSON}" version)
