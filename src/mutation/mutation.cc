// Placeholder until the mutation run lands.
