# Host images: filled in with the firmware model
