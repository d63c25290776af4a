namespace zel::appliance {}
