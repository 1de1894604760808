/*
 * Orders rows by the share objects they carry, not by their display text. The constructor switches
 * sorting on, and the proxy then asks lessThan about pairs of source rows. The rules there build
 * on each other: each one relies on the kinds handled above it having returned already.
 */
#include "sortedsharemodel.h"

#include "sharemodel.h"

Q_LOGGING_CATEGORY(lcSortedShareModel, "corvath.gui.sharing.sortedsharemodel", QtInfoMsg)

namespace TLN {

SortedShareModel::SortedShareModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // Without this call the proxy keeps the source order: its sort column starts at -1 and
    // lessThan is not asked.
    sort(0, Qt::AscendingOrder);
}

bool SortedShareModel::lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const
{
    if (!sourceLeft.isValid() || !sourceRight.isValid())
        return false;
    const auto leftShare = sourceLeft.data(ShareModel::ShareRole).value<SharePtr>();
    const auto rightShare = sourceRight.data(ShareModel::ShareRole).value<SharePtr>();
    if (!leftShare || !rightShare)
        return false;
    const auto leftType = leftShare->getShareType();
    const auto rightType = rightShare->getShareType();

    // Two pseudo-shares of one kind are equal, so that neither comes first.
    if (leftType == Share::TypePlaceholderLink)
        return rightType != Share::TypePlaceholderLink;
    // Also covers two internal links, which are equal. The link placeholder on the right needs no
    // check before this, as the answer is the same.
    if (leftType == Share::TypeInternalLink)
        return false;
    if (rightType == Share::TypePlaceholderLink)
        return false;
    if (rightType == Share::TypeInternalLink)
        return true;

    if (leftType == Share::TypeLink) {
        if (rightType != Share::TypeLink)
            return true;
        const auto leftLink = leftShare.objectCast<LinkShare>();
        const auto rightLink = rightShare.objectCast<LinkShare>();
        if (!leftLink || !rightLink) {
            qCWarning(lcSortedShareModel) << "One of compared shares is a null pointer after conversion despite having "
                                             "same share type. Left link share is null:"
                                          << !leftLink << "Right link share is null: " << !rightLink;
            return false;
        }
        return leftLink->getLabel() < rightLink->getLabel();
    }
    if (rightType == Share::TypeLink)
        return false;

    if (leftType == rightType) {
        const auto leftSharee = leftShare->getShareWith();
        const auto rightSharee = rightShare->getShareWith();
        // A share without a recipient goes after those with one. If both lack one, this check
        // answers false in either direction, so they are equal.
        if (!leftSharee)
            return false;
        if (!rightSharee)
            return true;
        return leftSharee->format() < rightSharee->format();
    }
    return leftType < rightType;
}

} // namespace TLN
