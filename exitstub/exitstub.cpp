// exitstub: ends with status 71 whatever it is given.
int main() { return 71; }
