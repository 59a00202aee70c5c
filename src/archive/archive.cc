// Placeholder until the archive reader lands.
