#include "launcher.h"

int main(int argc, char** argv) {
    return orthavel::launcher::run(argc, argv);
}
