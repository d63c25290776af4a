namespace zel::service {}
