#include "Velto/App/VeltoApplication.h"

int main(int argc, char** argv) {
    velto::VeltoApplication app(argc, argv);
    return app.exec();
}
