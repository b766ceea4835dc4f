// Placeholder until start-up and shutdown land.
int main() { return 0; }
