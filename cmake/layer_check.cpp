// layer_check.cpp - an empty program: linking it with every object of one layer proves that the layer
// needs nothing from the layers above it.
int main() { return 0; }
