// Service entry; the full shell arrives with the service lifecycle work.
int main() {
  return 0;
}
