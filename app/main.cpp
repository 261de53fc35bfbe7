// Process entry: hands control to the framework, which creates vuDezovaApp.
#include "app/app.h"

wxIMPLEMENT_APP_NO_MAIN(vuDezovaApp);

int main(int argc, char** argv) { return wxEntry(argc, argv); }
