// ResourceIcon: an icon whose image is read from a Qt resource only when something first draws it
// or asks for its sizes, not when the icon is made.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QString>

// The icon of the image in resource Path, in image format Format (as Qt's image reader names it).
// Until it is needed nothing is read; then the resource is read once, by the reader of Format
// alone, every image it holds becoming one size of the icon. Copies share what was read.
QIcon ResourceIcon(const QString& Path, const QByteArray& Format);
