namespace zel::testing {}
